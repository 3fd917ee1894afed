/*
 * Exercises KObservable through observers that write each delivery into a journal. The tests cover
 * order, contexts and copies, and then what happens when an observer registers, removes, clears,
 * posts or throws in the middle of a pass. A Recorder logs the event and afterwards runs its hook,
 * which is how a test changes the source while NotifyObservers is still walking it. The observer
 * owns the event copy it receives and has to free it. A last test posts from several threads while
 * registrations change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KObservable.h"

namespace {

// An event that counts its copies.
struct Note {
    explicit Note(std::string body = {}) : text(std::move(body)) {}
    // Declaring this constructor suppresses the implicit move constructor, so a Note passed on as
    // a temporary is counted as a copy too.
    Note(const Note& other) : text(other.text) { ++copies; }
    std::string text;
    // Shared by all tests in the program, so a test that checks it sets it to zero first.
    static inline int copies = 0;
};

using Source = KObservable<Note, int, 0>;

// One delivery as seen by an observer.
struct Delivery {
    std::string observer;
    int context;
    std::string text;
    // Good for comparing addresses only: the Note is freed when OnEvent returns, before the test
    // reads the journal.
    const Note* address;
};

class Recorder : public IObserver<Note, int> {
public:
    Recorder(std::string observerName, std::vector<Delivery>* journal) : name(std::move(observerName)), log(journal) {}

    // Ownership is taken first, so the copy is freed even when the hook throws. The delivery is
    // logged before the text is changed and before the hook runs, so the journal holds the text as
    // received and nested deliveries appear after this one.
    void OnEvent(int context, Note* event) override {
        std::unique_ptr<Note> owned(event);
        log->push_back({name, context, owned->text, owned.get()});
        // If observers shared one event, the next one would log this text instead of the original.
        owned->text = "changed by " + name;
        if (hook) hook();
    }

    std::string name;
    std::vector<Delivery>* log;
    std::function<void()> hook;  // runs inside OnEvent
};

std::vector<std::string> Order(const std::vector<Delivery>& log) {
    std::vector<std::string> names;
    for (const auto& d : log) names.push_back(d.observer);
    return names;
}

// A source with observers a and b registered (context 0), in that order.
class KObservablePair : public ::testing::Test {
protected:
    KObservablePair() {
        source.AddObserver(&a, 0);
        source.AddObserver(&b, 0);
    }

    std::vector<Delivery> log;
    // The recorders are declared after the journal they point to and before the source, so the
    // source is destroyed first, while its observers still exist.
    Recorder a{"a", &log}, b{"b", &log}, c{"c", &log}, d{"d", &log};
    Source source;
};

TEST(KObservable, DeliversInRegistrationOrderWithContext) {
    std::vector<Delivery> log;
    Recorder a("a", &log), b("b", &log), c("c", &log);
    Source source;
    source.AddObserver(&a, 10);
    source.AddObserver(&b, 20);
    // Registered without a context, and therefore called with 0.
    source.AddObserver(&c);
    source.NotifyObservers(Note("hello"));
    ASSERT_EQ(Order(log), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(log[0].context, 10);
    EXPECT_EQ(log[1].context, 20);
    EXPECT_EQ(log[2].context, 0);
}

TEST(KObservable, ReRegistrationMovesToEndWithNewContext) {
    std::vector<Delivery> log;
    Recorder a("a", &log), b("b", &log);
    Source source;
    source.AddObserver(&a, 1);
    source.AddObserver(&b, 2);
    // Adding a again does not create a second entry: the order becomes b, a, and context 3
    // replaces 1.
    source.AddObserver(&a, 3);
    source.PostEvent(Note("x"));
    ASSERT_EQ(Order(log), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(log[1].context, 3);
}

TEST_F(KObservablePair, EachObserverGetsItsOwnCopy) {
    Note original("payload");
    Note::copies = 0;
    source.NotifyObservers(original);
    // One copy for each of the two observers; the caller's own event is not handed out.
    EXPECT_EQ(Note::copies, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].text, "payload");  // a's change did not reach b
    EXPECT_NE(log[0].address, &original);
    EXPECT_EQ(original.text, "payload");
}

TEST(KObservable, NoObserversMeansNoCopies) {
    Source source;
    Note::copies = 0;
    source.NotifyObservers(Note("nobody"));
    EXPECT_EQ(Note::copies, 0);
}

TEST_F(KObservablePair, RemoveAndClearEndRegistrations) {
    // d was never registered, so this removal must change nothing.
    source.RemoveObserver(&d);
    source.RemoveObserver(&a);
    source.NotifyObservers(Note());
    EXPECT_EQ(Order(log), (std::vector<std::string>{"b"}));

    source.ClearObservers();
    source.NotifyObservers(Note());
    // Still the single delivery to b from the first pass; the journal is not cleared in between.
    EXPECT_EQ(log.size(), 1u);
    source.AddObserver(&a, 0);
    source.NotifyObservers(Note());
    EXPECT_EQ(Order(log), (std::vector<std::string>{"b", "a"}));
}

TEST(KObservable, DestroyingSourceNeverCallsObservers) {
    std::vector<Delivery> log;
    Recorder a("a", &log);
    {
        Source source;
        source.AddObserver(&a, 0);
    }
    EXPECT_TRUE(log.empty());
}

// Removals and registrations from inside OnEvent: no deleted entry is touched,
// removed observers are skipped, observers added meanwhile wait for the next pass.
TEST_F(KObservablePair, ChangesDuringPassAreSafe) {
    source.AddObserver(&c, 0);
    a.hook = [&] {
        source.RemoveObserver(&a);  // the entry the pass stands on
        source.RemoveObserver(&b);  // the next entry
        source.AddObserver(&d, 4);
        source.AddObserver(&c, 5);  // moves c behind d
    };
    source.NotifyObservers(Note("first"));
    // b is skipped because it was removed. c was registered when the pass began, but adding it
    // again makes it a new registration, so it waits like d.
    EXPECT_EQ(Order(log), (std::vector<std::string>{"a"}));

    a.hook = nullptr;
    log.clear();
    source.NotifyObservers(Note("second"));
    ASSERT_EQ(Order(log), (std::vector<std::string>{"d", "c"}));
    EXPECT_EQ(log[1].context, 5);
}

TEST(KObservable, ObserverReRegisteringItselfEveryTimeEndsThePass) {
    std::vector<Delivery> log;
    Recorder a("a", &log);
    Source source;
    source.AddObserver(&a, 0);
    // Each call puts a at the end of the list again, so a pass that also visited new entries would
    // not finish.
    a.hook = [&] { source.AddObserver(&a, 0); };
    source.NotifyObservers(Note());
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(KObservablePair, ClearDuringPassStopsLaterDeliveries) {
    a.hook = [&] { source.ClearObservers(); };
    source.NotifyObservers(Note());
    EXPECT_EQ(Order(log), (std::vector<std::string>{"a"}));
    a.hook = nullptr;
    source.NotifyObservers(Note());
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(KObservablePair, NestedPostFromObserverReachesEveryone) {
    // The inner post calls a again and with it this hook; the flag stops the recursion there. The
    // outer pass then goes on and finds b removed, which leaves two deliveries, both to a.
    bool nested = false;
    a.hook = [&] {
        if (nested) return;
        nested = true;
        source.RemoveObserver(&b);
        source.PostEvent(Note("inner"));
    };
    source.NotifyObservers(Note("outer"));
    EXPECT_EQ(Order(log), (std::vector<std::string>{"a", "a"}));
}

TEST_F(KObservablePair, ThrowingObserverLeavesSourceUsable) {
    a.hook = [&] {
        // The entry is removed before the throw, so the pass has to clean up after a removed entry
        // while the exception passes through.
        source.RemoveObserver(&a);
        throw std::runtime_error("observer failed");
    };
    EXPECT_THROW(source.NotifyObservers(Note()), std::runtime_error);

    // Another thread can register at once: the pass released the lock.
    std::thread other([&] { source.AddObserver(&c, 0); });
    other.join();
    log.clear();
    source.NotifyObservers(Note());
    EXPECT_EQ(Order(log), (std::vector<std::string>{"b", "c"}));
}

// Threads post while others register and unregister; every delivered copy is
// freed by its observer (checked by the sanitizer builds).
TEST(KObservable, ConcurrentPostsAndRegistrations) {
    class Counter : public IObserver<Note, int> {
    public:
        void OnEvent(int, Note* event) override {
            delete event;
            ++seen;
        }
        // Atomic because posts from three threads can reach the same observer.
        std::atomic<int> seen{0};
    };
    Source source;
    Counter steady, flapping;
    source.AddObserver(&steady, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) source.PostEvent(Note("tick"));
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            source.AddObserver(&flapping, i);
            source.RemoveObserver(&flapping);
        }
    });
    for (auto& t : threads) t.join();
    // 3 threads times 500 posts, and steady stays registered throughout. The count for flapping
    // depends on timing, so it is not checked.
    EXPECT_EQ(steady.seen, 1500);
}

}  // namespace
