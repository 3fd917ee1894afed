// The notification client against its stand-in, on a clock the tests move.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/KDEndpoints.h"
#include "network/PinwickClientSingleton.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

constexpr const char* kMachineKey = "0123456789abcdef0123456789abcdef";

// Remembers what it is told; optionally holds its first message until released.
class RecordingObserver : public IPinwickObserver {
public:
    // Runs on a client thread. The message is recorded and signalled before the optional hold, so
    // WaitForMessages(1) succeeds while the callback is still blocked.
    void OnPinwickMessage(const CStr& message, const CStr& channel) override {
        std::unique_lock<std::mutex> guard(lock_);
        messages_.push_back(std::string(channel.GetString()) + ":" + message.GetString());
        arrived_ = std::chrono::steady_clock::now();
        changed_.notify_all();
        // The wait gives up lock_, so Messages and Release can get in meanwhile. The size is 1
        // just for the first message; a second one would pass without blocking.
        if (holdFirst_ && messages_.size() == 1) changed_.wait(guard, [&] { return released_; });
    }
    // Nothing is signalled here, so WaitForMessages does not wake for an error; tests read Errors
    // after RunForMs has returned.
    void OnPollingError(KDException error) override {
        std::lock_guard<std::mutex> guard(lock_);
        errors_.push_back(error.code);
    }

    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }
    std::vector<int> Errors() {
        std::lock_guard<std::mutex> guard(lock_);
        return errors_;
    }
    // The 20 s are real time, not the fake clock's. More messages than count also satisfy it,
    // which is why tests compare the whole list afterwards.
    bool WaitForMessages(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return messages_.size() >= count; });
    }
    // Call it before AddObserver, while no other thread knows the observer: the flag is set
    // without the lock.
    void HoldFirst() { holdFirst_ = true; }
    // The flag stays set, so a Release that comes before the first message still lets that message
    // through.
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // Real time, unlike the client's clock, so a test can measure how long the poll and the
    // delivery really took.
    std::chrono::steady_clock::time_point Arrived() {
        std::lock_guard<std::mutex> guard(lock_);
        return arrived_;
    }

private:
    std::mutex lock_;                                // guards everything below
    std::condition_variable changed_;                // signalled on every message and release
    std::vector<std::string> messages_;              // "channel:message" in arrival order
    std::vector<int> errors_;                        // codes of polling errors
    bool holdFirst_ = false;                         // block in the first message until released
    bool released_ = false;                          // the first message may return
    std::chrono::steady_clock::time_point arrived_;  // when the last message came
};

class PinwickClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    void SetUp() override {
        peer_ = std::make_unique<KDTestPeer>("pinwick");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::Notification, peer_->Host());
        PinwickClientSettings settings;
        settings.clock = clock_;
        settings.machineKey = kMachineKey;
        client_ = std::make_unique<PinwickClientSingleton>(settings);
        ASSERT_TRUE(clock_->WaitUntilSettled());
    }
    void TearDown() override {
        client_.reset();
        LoopbackEndpoints::ResetAll();
    }

    // The polls the stand-in saw (GET requests), in order.
    std::vector<KDTestRecordedRequest> Polls() {
        std::vector<KDTestRecordedRequest> polls;
        // Posts land in the same record, so they are filtered out. The result covers the whole
        // test so far, not just what is new since the last call.
        for (auto& r : peer_->Requests(0, 0.5))
            if (r.method == "GET") polls.push_back(r);
        return polls;
    }
    // Wraps a map from channel to events: {"chan": []} becomes {"events": {"chan": []}}.
    void SetEvents(const std::string& eventsJson) { peer_->SetState(R"({"events": )" + eventsJson + "}"); }

    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>();
    std::unique_ptr<KDTestPeer> peer_;
    std::unique_ptr<PinwickClientSingleton> client_;
};

TEST_F(PinwickClientTest, FirstPollAfter90sThenEvery15sFor600sAfterEvents) {
    RecordingObserver observer;
    client_->AddObserver(&observer, "chan");
    SetEvents(R"({"chan": [{"seq": 7, "message": "one"}, {"seq": 9, "message": "two"}]})");

    // Stopping at 89 s and then adding 1 s pins the poll to 90 s exactly: an earlier one fails the
    // empty check, a later one the count of 1.
    ASSERT_TRUE(clock_->RunForMs(89'000));
    EXPECT_TRUE(Polls().empty());
    ASSERT_TRUE(clock_->RunForMs(1'000));
    auto polls = Polls();
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].path, "/chan");
    EXPECT_EQ(polls[0].Query("lastKnownSequenceNumber"), "0");
    ASSERT_TRUE(observer.WaitForMessages(2));
    EXPECT_EQ(observer.Messages(), (std::vector<std::string>{"chan:one", "chan:two"}));
    // The number of the last event is kept, gaps included (7, then 9). The next poll sends 9, so
    // these two events are not delivered again.
    EXPECT_EQ(client_->GetLastSequence("chan"), 9);

    // Active: a pass every 15 s until 600 s after the answer with events.
    ASSERT_TRUE(clock_->RunForMs(14'000));
    EXPECT_EQ(Polls().size(), 1u);
    ASSERT_TRUE(clock_->RunForMs(1'000));
    polls = Polls();
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1].Query("lastKnownSequenceNumber"), "9");
    // The last 15 s wait starts 585 s after the answer; the one begun at
    // 600 s finds the activity over and runs to 90 s.
    ASSERT_TRUE(clock_->RunForMs(600'000 - 15'000));
    // One poll brought the events and 39 more followed at 15, 30, ... 585 s after it: 40 in all,
    // which is 600 / 15. None takes place at 600 s.
    EXPECT_EQ(Polls().size(), 600u / 15);
    ASSERT_TRUE(clock_->RunForMs(74'000));
    EXPECT_EQ(Polls().size(), 600u / 15);
    ASSERT_TRUE(clock_->RunForMs(1'000));
    // 600 + 74 + 1 = 675 s after the answer, which is 90 s after the poll at 585 s: the idle
    // interval counts from the last poll, not from the end of the activity.
    EXPECT_EQ(Polls().size(), 600u / 15 + 1);
    EXPECT_TRUE(observer.Errors().empty());
    EXPECT_EQ(peer_->Control("GET", "/rejected")["rejected"].Size(), 0u);
}

TEST_F(PinwickClientTest, AnEmptyAnswerKeepsTheIdleInterval) {
    RecordingObserver observer;
    client_->AddObserver(&observer, "quiet");
    ASSERT_TRUE(clock_->RunForMs(90'000));
    ASSERT_EQ(Polls().size(), 1u);
    ASSERT_TRUE(clock_->RunForMs(89'000));
    // 179 s have passed. Had the empty answer counted as activity, a second poll would have come
    // at 105 s.
    EXPECT_EQ(Polls().size(), 1u);
    ASSERT_TRUE(clock_->RunForMs(1'000));
    EXPECT_EQ(Polls().size(), 2u);
    EXPECT_EQ(client_->GetLastSequence("quiet"), 0);
    EXPECT_TRUE(observer.Messages().empty());
}

TEST_F(PinwickClientTest, RegistrationMovesToTheEndAndTheLastRemovalDropsTheChannel) {
    RecordingObserver a, b;
    client_->AddObserver(&a, "chan");
    client_->AddObserver(&b, "chan");
    client_->AddObserver(&a, "chan");
    // Adding a again leaves one entry for it, now behind b, so a single removal is enough below.
    EXPECT_EQ(client_->GetObservers("chan"), (std::vector<IPinwickObserver*>{&b, &a}));
    client_->RemoveObserver(&b, "chan");
    EXPECT_EQ(client_->GetObservers("chan"), (std::vector<IPinwickObserver*>{&a}));
    client_->RemoveObserver(&a, "chan");
    EXPECT_TRUE(client_->GetObservers("chan").empty());
    ASSERT_TRUE(clock_->RunForMs(90'000));
    // With its last observer gone the channel is no longer polled, even when the 90 s are over.
    EXPECT_TRUE(Polls().empty());
    try {
        client_->AddObserver(nullptr, "chan");
        ADD_FAILURE() << "a null observer was taken";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_STREQ(e.message.GetString(), "observer != NULL");
    }
}

TEST_F(PinwickClientTest, AFailedPollReachesTheObserversOfEveryChannelAndEndsThePass) {
    RecordingObserver first, second;
    client_->AddObserver(&first, "a");
    client_->AddObserver(&second, "b");
    peer_->Script(R"({"method": "GET", "path": "/a", "responses": [{"action": "reset"}]})");
    ASSERT_TRUE(clock_->RunForMs(90'000));
    // The reset on "a" ends the pass: "b" is not polled, and "a" is not tried again within it.
    // Both observers still get one error, since a failed transfer is not the fault of one channel.
    const auto polls = Polls();
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].path, "/a");
    EXPECT_EQ(first.Errors().size(), 1u);
    EXPECT_EQ(second.Errors().size(), 1u);
}

TEST_F(PinwickClientTest, AMalformedAnswerReachesOnlyItsChannel) {
    RecordingObserver first, second;
    client_->AddObserver(&first, "a");
    client_->AddObserver(&second, "b");
    SetEvents(R"({"b": [{"seq": 3, "message": "fine"}]})");
    // Three ways to be malformed: XML cut short, an empty body, and well-formed XML whose sequence
    // number is no number. Each scripted answer serves one poll; further polls of "a" within the
    // 90 s add no error, hence three errors in total.
    for (const char* body :
         {"<Events><Event>", "", "<Events><Event><SequenceNumber>x9</SequenceNumber></Event></Events>"}) {
        SCOPED_TRACE(body);
        peer_->Script(std::string(R"({"method": "GET", "path": "/a", "responses": [{"body": )") +
                      KDTestJson::Quote(body) + "}]}");
        ASSERT_TRUE(clock_->RunForMs(90'000));
    }
    EXPECT_EQ(first.Errors(), (std::vector<int>{xXMLParseFailed, xXMLParseFailed, xXMLParseFailed}));
    EXPECT_EQ(client_->GetLastSequence("a"), 0);
    EXPECT_TRUE(second.Errors().empty());
    ASSERT_TRUE(second.WaitForMessages(1));
    // "b" is polled in several passes, but its event arrives once because its last sequence has
    // moved to 3.
    EXPECT_EQ(second.Messages(), (std::vector<std::string>{"b:fine"}));
}

TEST_F(PinwickClientTest, TheServiceRefusesRequestsSignedWithAnotherKey) {
    RecordingObserver observer;
    client_->AddObserver(&observer, "chan");
    peer_->SetState(R"({"key": "00000000-1111-2222-3333-444444444444"})");
    client_->Post("hello", "chan");  // the refusal of a post is only logged
    ASSERT_TRUE(clock_->RunForMs(90'000));
    const KDTestJson rejected = peer_->Control("GET", "/rejected")["rejected"];
    // One post and one poll: neither was repeated after the refusal.
    ASSERT_EQ(rejected.Size(), 2u);
    EXPECT_EQ(rejected[0]["method"].AsString(), "POST");
    EXPECT_EQ(rejected[1]["method"].AsString(), "GET");
    EXPECT_EQ(rejected[1]["reason"].AsString(), "signature");
    // The 403 page is no event document: the channel's observers hear of it.
    EXPECT_EQ(observer.Errors(), (std::vector<int>{xXMLParseFailed}));

    // The running client picks up the new key at its next request; it need not be built again.
    LoopbackEndpoints::Set(KDEndpoint::NotificationKey, "00000000-1111-2222-3333-444444444444");
    client_->Post("hello", "chan");
    ASSERT_TRUE(clock_->RunForMs(90'000));
    ASSERT_TRUE(observer.WaitForMessages(1));
    // A single "hello" arrives, from the second post. A client also hears its own posts.
    EXPECT_EQ(observer.Messages(), (std::vector<std::string>{"chan:hello"}));
    EXPECT_EQ(peer_->Control("GET", "/rejected")["rejected"].Size(), 2u);
}

TEST_F(PinwickClientTest, MessagesComeBackUnchanged) {
    RecordingObserver observer;
    client_->AddObserver(&observer, "chan/with space?x");
    // Texts that would break a careless XML answer: the end mark of a CDATA section alone, inside
    // text and doubled, then markup with an entity, then multi-byte UTF-8. The channel name
    // likewise needs encoding in the request path.
    const std::vector<std::string> sent = {"/dir/a]]>b", "]]>", "x]]]]>>y", "<tag attr=\"1\">&amp;</tag>",
                                           "\xc3\xa9t\xc3\xa9/\xe2\x82\xac"};
    for (const auto& message : sent) client_->Post(message.c_str(), "chan/with space?x");
    ASSERT_TRUE(clock_->RunForMs(90'000));
    ASSERT_TRUE(observer.WaitForMessages(sent.size()));
    std::vector<std::string> expected;
    for (const auto& message : sent) expected.push_back("chan/with space?x:" + message);
    EXPECT_EQ(observer.Messages(), expected);
    EXPECT_EQ(peer_->Control("GET", "/rejected")["rejected"].Size(), 0u);
}

TEST_F(PinwickClientTest, APostFailingFourTimesTakesAtLeastSixSeconds) {
    peer_->Script(R"({"method": "POST", "responses": [{"action": "reset", "times": -1}]})");
    const int64_t start = clock_->MonotonicMs();
    // Post sleeps on the client's clock between attempts and blocks its caller, so it runs on
    // another thread while this one moves the clock in steps of 500 ms. The steps can overshoot,
    // so just a lower bound is checked.
    auto post = std::async(std::launch::async, [&] { client_->Post("lost", "chan"); });
    while (post.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) ASSERT_TRUE(clock_->RunForMs(500));
    EXPECT_THROW(post.get(), KDException);
    EXPECT_GE(clock_->MonotonicMs() - start, 6'000);
    // No observer is registered, so no polls mix into this count.
    EXPECT_EQ(peer_->Requests().size(), 4u);
}

TEST_F(PinwickClientTest, ARemovedObserverIsNeverCalledAgain) {
    RecordingObserver observer;
    observer.HoldFirst();
    client_->AddObserver(&observer, "chan");
    SetEvents(R"({"chan": [{"seq": 1, "message": "first"}, {"seq": 2, "message": "second"}]})");
    ASSERT_TRUE(clock_->RunForMs(90'000));
    ASSERT_TRUE(observer.WaitForMessages(1));
    // The first message is being delivered, the second is queued.
    auto removal = std::async(std::launch::async, [&] { client_->RemoveObserver(&observer, "chan"); });
    // RemoveObserver must not return while a callback is running, or the caller could destroy an
    // observer still in use. 300 ms of real time show that it waits.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    observer.Release();
    removal.get();
    // Lets the delivery queue drain first; otherwise a late second message could arrive after the
    // check below.
    EXPECT_TRUE(client_->WaitForDelivery(10));
    EXPECT_EQ(observer.Messages(), (std::vector<std::string>{"chan:first"}));
}

TEST_F(PinwickClientTest, TimeFromAPostToTheNotificationOfAnotherMachine) {
    RecordingObserver observer;
    client_->AddObserver(&observer, "shared");
    // The next number, 2, lies above the 1 the client already knows, so the coming post counts as
    // new.
    peer_->SetState(R"({"events": {"shared": [{"seq": 1, "message": "wake"}]}, "next_sequence": 2})");
    ASSERT_TRUE(clock_->RunForMs(90'000));  // an answer with events: 15 s passes from now on
    ASSERT_TRUE(observer.WaitForMessages(1));

    PinwickClientSettings settings;
    // The other client has a clock of its own, so moving clock_ does not start passes in it.
    settings.clock = std::make_shared<KDFakeClock>();
    settings.machineKey = "fedcba9876543210fedcba9876543210";
    PinwickClientSingleton other(settings);
    const int64_t posted = clock_->MonotonicMs();
    other.Post("/changed/dir", "shared");
    ASSERT_TRUE(clock_->RunForMs(14'000));
    EXPECT_EQ(observer.Messages().size(), 1u);
    // Taken just before the step that makes the pass due, so the difference to Arrived is the real
    // time of poll and delivery, without the 15 s of fake waiting.
    const auto due = std::chrono::steady_clock::now();
    ASSERT_TRUE(clock_->RunForMs(1'000));
    ASSERT_TRUE(observer.WaitForMessages(2));
    const double work = std::chrono::duration<double, std::milli>(observer.Arrived() - due).count();
    std::printf("post to notification: %.1f s of waiting for the pass + %.1f ms of poll and delivery\n",
                (clock_->MonotonicMs() - posted) / 1000.0, work);
    EXPECT_EQ(observer.Messages().back(), "shared:/changed/dir");
}

}  // namespace
