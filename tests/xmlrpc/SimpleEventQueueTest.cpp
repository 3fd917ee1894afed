// The event queue: byte limit, oldest-first dropping, answers of "GetEvents"
// size, unique events, and producers on many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "xmlrpc/SimpleEventQueue.h"

namespace {

// An event whose whole element is exactly `bytes` long ("<event type=\"t\">" + data + "</event>": 24 bytes of frame).
std::string DataFor(int bytes, char fill = 'd') { return std::string(static_cast<size_t>(bytes - 24), fill); }

TEST(EventQueue, EmptyQueuePopsEmptyText) {
    SimpleEventQueue q(10485760);
    EXPECT_TRUE(q.PopEvents(131072).IsEmpty());
}

TEST(EventQueue, ElementFormatAndOrder) {
    SimpleEventQueue q(0);
    // The data goes in as it is: the entity is neither escaped again nor decoded, so callers have
    // to escape beforehand.
    q.AddEvent("debugPrint", "a&amp;b", false);
    q.AddEvent("exception", "", false);
    EXPECT_EQ(q.Count(), 2);
    EXPECT_EQ(q.GetAt(0), "<event type=\"debugPrint\">a&amp;b</event>");
    EXPECT_EQ(std::string(q.PopEvents(131072).GetString()),
              "<event type=\"debugPrint\">a&amp;b</event><event type=\"exception\"></event>");
    EXPECT_EQ(q.Bytes(), 0);
}

TEST(EventQueue, PopTakesWhileStrictlyBelowTheLimit) {
    struct Case {
        int limit;
        // An element is added only if the total stays strictly below the limit. With 100 bytes
        // each, 200 allows one, because two would reach 200 exactly, and 201 allows two. A limit
        // of 1 still gives one, because the first element is taken regardless of its size.
        int taken;
    } cases[] = {{250, 2}, {200, 1}, {201, 2}, {301, 3}, {1, 1}};
    for (const Case& c : cases) {
        SimpleEventQueue q(0);
        for (char fill : {'a', 'b', 'c'}) q.AddEvent("t", DataFor(100, fill).c_str(), false);
        CStr popped = q.PopEvents(c.limit);
        EXPECT_EQ(static_cast<int>(popped.GetLength()), 100 * c.taken) << c.limit;
        EXPECT_EQ(q.Count(), 3 - c.taken);
        EXPECT_EQ(q.Bytes(), 100 * (3 - c.taken));
        if (c.taken < 3) {
            // The front must now be the first element not taken: after two were popped, that is
            // the one filled with c.
            EXPECT_TRUE(q.GetAt(0).Contains(DataFor(100, "abc"[c.taken]).c_str()));
        }
    }
}

TEST(EventQueue, OversizedFirstElementIsReturnedWhole) {
    SimpleEventQueue q(10485760);
    q.AddEvent("t", DataFor(200 * 1024).c_str(), false);
    q.AddEvent("t", DataFor(100).c_str(), false);
    // The first element has 204800 bytes against a limit of 131072. If it were held back for its
    // size, it would block the queue for good.
    EXPECT_EQ(q.PopEvents(131072).GetLength(), 200u * 1024);
    EXPECT_EQ(q.Count(), 1);
}

TEST(EventQueue, LimitDropsTheOldest) {
    SimpleEventQueue q(1000);
    for (char fill : {'a', 'b', 'c'}) q.AddEvent("t", DataFor(400, fill).c_str(), false);
    // Three events of 400 bytes make 1200 against a limit of 1000, so a goes, and b and c stay
    // with 800.
    EXPECT_EQ(q.Count(), 2);
    EXPECT_EQ(q.Bytes(), 800);
    EXPECT_TRUE(q.GetAt(0).Contains(DataFor(400, 'b').c_str()));
    q.AddEvent("t", DataFor(1001).c_str(), false);  // longer than the limit: takes everything with it
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(q.Bytes(), 0);
}

TEST(EventQueue, UniqueEventsQueueOnceUntilPopped) {
    SimpleEventQueue q(0);
    q.AddEvent("mapDrive", "x", true);
    q.AddEvent("mapDrive", "x", true);
    q.AddEvent("mapDrive", "y", true);
    q.AddEvent("mapDrive", "x", false);
    // The second unique x is dropped, y differs in its data, and the last x is queued because it
    // does not ask to be unique: x, y, x.
    EXPECT_EQ(q.Count(), 3);
    // The limit is far above the queued bytes, so this empties the queue. A unique event is
    // compared only with what is queued now, and x can therefore enter again below.
    q.PopEvents(1 << 20);
    q.AddEvent("mapDrive", "x", true);
    EXPECT_EQ(q.Count(), 1);
    EXPECT_TRUE(q.Contains("<event type=\"mapDrive\">x</event>"));
}

// Eight producers against one consumer. Without a limit every event is seen
// exactly once; with one, each producer's events arrive in order without
// repeats (drops only ever take the oldest).
void RunProducers(int limit) {
    const int producers = 8, perProducer = 2000;
    SimpleEventQueue q(limit);
    // Producers still at work. The consumer needs this to know when an empty queue is really the
    // end.
    std::atomic<int> running{producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // The producer number is copied because the loop goes on changing p while the threads run.
        // The rest is shared by reference, which holds because the threads are joined before the
        // function returns.
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                std::string data = std::to_string(p) + ":" + std::to_string(i);
                q.AddEvent("t", data.c_str(), false);
            }
            --running;
        });
    }
    std::map<int, std::vector<int>> seen;
    auto drain = [&] {
        std::string text = q.PopEvents(4096).GetString();
        size_t at = 0;
        // Finds the end of each opening tag and steps past it to the data: 3:17 is then number 17
        // of producer 3.
        while ((at = text.find("\">", at)) != std::string::npos) {
            at += 2;
            size_t colon = text.find(':', at), end = text.find('<', at);
            seen[std::stoi(text.substr(at, colon - at))].push_back(std::stoi(text.substr(colon + 1, end - colon - 1)));
        }
        return !text.empty();
    };
    while (running > 0) drain();
    // Each producer counts itself out after its last AddEvent, so nothing new can arrive once
    // running is 0, and the first empty pop ends the run.
    while (drain()) {
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(q.Bytes(), 0);
    for (auto& [producer, numbers] : seen) {
        // Strictly rising numbers rule out repeats as well as a changed order, while gaps are
        // allowed for dropped events.
        for (size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << producer;
        if (limit <= 0) {
            EXPECT_EQ(numbers.size(), static_cast<size_t>(perProducer));
        }
    }
    // With a limit, all events of one producer may have been dropped, so the number of producers
    // seen is checked only without one.
    if (limit <= 0) {
        EXPECT_EQ(seen.size(), static_cast<size_t>(producers));
    }
}

TEST(EventQueue, ProducersAgainstOneConsumerWithoutLimit) { RunProducers(0); }
// An element such as 7:1999 takes 30 bytes, so the limit holds fewer than a thousand of the 16000
// events and drops can occur.
TEST(EventQueue, ProducersAgainstOneConsumerWithLimit) { RunProducers(20000); }

}  // namespace
