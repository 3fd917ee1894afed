// The notice of flushed directories between machines, and what the proxy
// delivers of a notice and does when the network goes and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/BucketFileChangesProxy.h"
#include "backup/DirectoriesChangedEvent.h"
#include "network/KelvorOnlineCheck.h"
#include "network/PinwickClientSingleton.h"
#include "tests/backup/support/RecordingFileChangesHost.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

// Lets the tests write path lists inline.
KelvorStringArray Paths(std::initializer_list<const char*> paths) {
    KelvorStringArray array;
    for (const char* path : paths) array.Append(path);
    return array;
}

// Turns the array into plain strings, which gtest can compare and print as a whole.
std::vector<std::string> Strings(const KelvorStringArray& array) {
    std::vector<std::string> out;
    for (int i = 0; i < array.Count(); ++i) out.emplace_back(array.GetAt(i)->GetString());
    return out;
}

TEST(DirectoriesChangedEventTest, TheSerializedFormIsExactlyWhatOtherMachinesRead) {
    // Paths in the version archive are left out of the notice. The match is on the whole folder
    // name, so "/~VersionArchive/docs" goes and "/~VersionArchived" stays.
    const CStr text = DirectoriesChangedEvent::CreateSerialized(
        "fchg-0123", Paths({"/docs", "/~VersionArchive/docs", "/a & b", "/~VersionArchived"}));
    EXPECT_STREQ(text.GetString(),
                 "<paths channel='fchg-0123'><path>/docs</path><path>/a &amp; b</path>"
                 "<path>/~VersionArchived</path></paths>");
    // When every path is left out, the notice still has its root element and its channel.
    EXPECT_STREQ(DirectoriesChangedEvent::CreateSerialized("c", Paths({"/~VersionArchive"})).GetString(),
                 "<paths channel='c'></paths>");
}

TEST(DirectoriesChangedEventTest, SpecialCharactersInPathsAndChannelComeBackUnchanged) {
    // The channel stands in a single-quoted attribute, so its apostrophe has to be encoded just
    // like the ampersand, or it would end the value early.
    const KelvorStringArray paths = Paths({"/a&b", "/x<y>z", "/it's", "/\"q\"", "/ümlaut"});
    const auto back = DirectoriesChangedEvent::Deserialize(DirectoriesChangedEvent::CreateSerialized("ch&<'", paths));
    ASSERT_TRUE(back);
    EXPECT_STREQ(back->channel.GetString(), "ch&<'");
    EXPECT_EQ(Strings(back->paths), Strings(paths));
    // A notice without paths is valid and gives an object with an empty list, unlike the texts in
    // the next test, which give nothing at all.
    const auto empty = DirectoriesChangedEvent::Deserialize("<paths channel='c'></paths>");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->paths.Count(), 0);
}

TEST(DirectoriesChangedEventTest, TextThatIsNotSuchANoticeGivesNothing) {
    // Empty text, plain text, an unclosed root and two wrong root names. SCOPED_TRACE puts the
    // text at fault into the failure message.
    for (const char* text : {"", "not xml", "<paths>", "<other><path>/a</path></other>", "\n<html/>"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DirectoriesChangedEvent::Deserialize(text));
    }
    // Reading is lenient below the root: the child "p" counts as a path too, and a missing channel
    // is left empty rather than refused.
    const auto noChannel = DirectoriesChangedEvent::Deserialize("<paths><p>/a</p><path>/b</path></paths>");
    ASSERT_TRUE(noChannel);
    EXPECT_TRUE(noChannel->channel.IsEmpty());
    EXPECT_EQ(Strings(noChannel->paths), (std::vector<std::string>{"/a", "/b"}));
}

TEST(DirectoriesChangedEventTest, TheChannelOfADiskHashesItsNameAndAccessKey) {
    const CStr channel = FileChangesChannelName("bucket", "KEY");
    // The prefix "fchg-" has 5 characters and the hash 32, so the name is 37 long whatever the
    // disk is called.
    EXPECT_EQ(channel.GetLength(), 5u + 32u);
    EXPECT_TRUE(channel.StartsWith("fchg-"));
    EXPECT_NE(channel, FileChangesChannelName("bucketK", "EY2"));
}

class ProxyDeliveryTest : public ::testing::Test {
protected:
    ProxyDeliveryTest() {
        host_.AddBucket(1, "fchg-one");
        host_.AddBucket(2, "fchg-two");
    }
    // Feeds a notice to the proxy as if it had come in on the given channel, without a
    // notification client. The default channel belongs to disk 2.
    void Deliver(const CStr& text, const char* channel = "fchg-two") {
        proxy_.ProcessMessage(text, host_.FileChangesBuckets(), channel);
    }

    RecordingFileChangesHost host_;
    BucketFileChangesProxy proxy_{&host_};
};

TEST_F(ProxyDeliveryTest, EachPathBecomesAFolderChangeOfTheChannelsDisk) {
    // The channel inside the notice is not the one it came on: ignored.
    Deliver("<paths channel='fchg-one'><path>/docs</path><path>/docs//sub/./x</path></paths>");
    // Paths are tidied before delivery: the doubled slash and the "." in "/docs//sub/./x"
    // disappear, leaving "/docs/sub/x".
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"change 2 /docs 112", "change 2 /docs/sub/x 112"}));
}

TEST_F(ProxyDeliveryTest, BadNoticesReachNoDisk) {
    // The notice itself is sound and names a known channel, but no disk belongs to the one it came
    // on.
    Deliver("<paths channel='fchg-one'><path>/docs</path></paths>", "fchg-unknown");
    Deliver("this is not XML");
    Deliver("\nthis neither");
    Deliver("<paths channel='fchg-two'></paths>");
    // None of these may reach a disk: two paths climb out with "..", one holds a control character
    // and one is empty.
    Deliver(
        "<paths channel='fchg-two'><path>/../etc</path><path>docs/../../x</path><path>/a/\x01b</path>"
        "<path></path></paths>");
    // The bytes FF and FE do not occur in valid UTF-8, so this path cannot be a name to pass on.
    Deliver(CStr("<paths><path>/bad\xff\xfe</path></paths>"));
    EXPECT_TRUE(host_.Calls().empty());
}

TEST_F(ProxyDeliveryTest, ALargeNoticeIsDeliveredWhole) {
    CStr text("<paths channel='x'>");
    const std::string long_(90, 'n');
    // Each element has 106 fixed characters plus the digits of its number, about 11.1 million in
    // all. That is over the 10485760 the assertion below asks for, which makes sure the notice
    // really is large.
    for (int i = 0; i < 100'000; ++i) text += ("<path>/d/" + std::to_string(i) + long_ + "</path>").c_str();
    text += "</paths>";
    ASSERT_GT(text.GetLength(), 10u << 20);
    Deliver(text);
    const auto calls = host_.Calls();
    ASSERT_EQ(calls.size(), 100'000u);
    // The last path must arrive complete, which shows that nothing was cut off at the end.
    EXPECT_EQ(calls.back(), "change 2 /d/99999" + long_ + " 112");
}

TEST(BucketFileChangesProxyTest, ANullHostOrBucketIsRefused) {
    EXPECT_EQ(ThrownBy([] { BucketFileChangesProxy proxy(nullptr); }).code, xAssertFailed);
    RecordingFileChangesHost host;
    BucketFileChangesProxy proxy(&host);
    EXPECT_EQ(ThrownBy([&] { proxy.StartObserving(nullptr); }).code, xAssertFailed);
    EXPECT_EQ(ThrownBy([&] { proxy.StopObserving(nullptr); }).code, xAssertFailed);
}

// A proxy whose watcher and online check run on one fake clock, with a
// notification client that never polls.
class ProxyWatchTest : public ::testing::Test {
protected:
    ProxyWatchTest() {
        host_.AddBucket(1, "fchg-one");
        host_.AddBucket(2, "fchg-two");
        // The reply is chosen at each call from online_, so a test switches the network by setting
        // that flag.
        script_->SetFallback([this](const HostCall&) {
            return online_ ? HostReply::Answer(200, "OK\n") : HostReply::Fail(xDNSLookupFailed);
        });
        PinwickClientSettings settings;
        // The client gets a clock of its own that no test moves, so driving the other clock does
        // not set it polling.
        settings.clock = pinwickClock_;
        settings.machineKey = "0123456789abcdef0123456789abcdef";
        pinwick_ = std::make_unique<PinwickClientSingleton>(settings);
        // Asks once while the network is up, so the proxy's watcher starts out with a known online
        // answer.
        onlineCheck_.IsOnlineNow();
        proxy_ = std::make_unique<BucketFileChangesProxy>(
            &host_, BucketFileChangesProxyParts{clock_, &onlineCheck_, pinwick_.get()});
    }
    ~ProxyWatchTest() override {
        // The proxy goes first, because it was given pointers to the online check and the client.
        // After that the recheck thread can be stopped.
        proxy_.reset();
        onlineCheck_.StopRecheckThread();
    }
    // Moves the clock in steps of 50 ms (at most ms in all) until done
    // answers true, giving the threads real time to act after each step.
    bool Drive(int64_t ms, const std::function<bool()>& done) {
        for (int64_t moved = 0; moved < ms; moved += 50) {
            // Gives up at once when the clock cannot finish the step.
            if (!clock_->RunForMs(50)) return false;
            for (int i = 0; i < 20 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (done()) return true;
        }
        // Asks a last time after the whole span, so a result that comes just after the final step
        // still counts.
        return done();
    }
    std::vector<std::string> CallsAndClear() {
        auto calls = host_.Calls();
        host_.ClearCalls();
        return calls;
    }

    RecordingFileChangesHost host_;
    // Members are built in the order they are declared: script_ dereferences clock_, and
    // onlineCheck_ takes both, so clock_ must stay above them.
    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>();
    std::shared_ptr<KDFakeClock> pinwickClock_ = std::make_shared<KDFakeClock>();
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*clock_);
    // Atomic because the test thread writes it while threads of the online check or the proxy may
    // be reading it through the script.
    std::atomic<bool> online_{true};
    KelvorOnlineCheck onlineCheck_{script_->MakeHost(script_), clock_};
    std::unique_ptr<PinwickClientSingleton> pinwick_;
    std::unique_ptr<BucketFileChangesProxy> proxy_;
};

TEST_F(ProxyWatchTest, LosingTheNetworkCancelsEveryDiskEvery2sAndRegainingItResyncsEachOnce) {
    SyncTestBucket bucket(1);
    proxy_->StartObserving(&bucket);
    EXPECT_TRUE(proxy_->IsObserving(&bucket));
    // Observing a disk registers with the client under the channel name made from the disk's name
    // and access key.
    EXPECT_EQ(pinwick_->GetObservers(FileChangesChannelName("sync-bucket", "AKIDEXAMPLE")).size(), 1u);
    // The clock may move only once the watcher is asleep on it; otherwise the step could pass
    // before the thread has begun to wait.
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    ASSERT_TRUE(clock_->RunForMs(2'000));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    EXPECT_TRUE(CallsAndClear().empty());  // online: nothing to do

    // Offline: every 2 s of the clock each disk's sync is cancelled.
    online_ = false;
    // Drops the remembered online answer, so the next check has to ask the script and learns of
    // the loss.
    onlineCheck_.ExpireCache();
    const int64_t lost = clock_->NowMs();
    // Six calls are three rounds over the two disks. Rounds are 2 s apart and one has just passed,
    // so the third falls about 6000 ms after the loss.
    ASSERT_TRUE(Drive(10'000, [&] { return host_.Calls().size() >= 6; }));
    EXPECT_EQ(host_.Calls(),
              (std::vector<std::string>{"cancel 1", "cancel 2", "cancel 1", "cancel 2", "cancel 1", "cancel 2"}));
    EXPECT_GE(clock_->NowMs() - lost, 5'000);
    EXPECT_LE(clock_->NowMs() - lost, 6'300);  // steps of 50 ms, 3 ms pauses while offline
    EXPECT_TRUE(proxy_->Disconnected());
    host_.ClearCalls();

    // Back online: the recheck thread finds it, the proxy resyncs each disk once.
    online_ = true;
    ASSERT_TRUE(Drive(10'000, [&] { return !proxy_->Disconnected(); }));
    ASSERT_TRUE(Drive(10'000, [&] { return onlineCheck_.CachedAnswer(); }));
    // The condition is never true, so Drive runs the full 6 s, three more rounds, and returns
    // false.
    EXPECT_FALSE(Drive(6'000, [] { return false; }));  // 6 s more: no second resync
    std::vector<std::string> resyncs;
    // Cancels can still arrive between clearing the calls and finding the network again. They are
    // dropped here, and only the resyncs have to match exactly.
    for (const std::string& call : CallsAndClear())
        if (call.rfind("cancel", 0) != 0) resyncs.push_back(call);
    EXPECT_EQ(resyncs, (std::vector<std::string>{"resync 1", "resync 2"}));
    EXPECT_FALSE(proxy_->Disconnected());
    proxy_->StopObserving(&bucket);
    EXPECT_FALSE(proxy_->IsObserving(&bucket));
    EXPECT_TRUE(pinwick_->GetObservers(FileChangesChannelName("sync-bucket", "AKIDEXAMPLE")).empty());
    // The bucket sees one registration and one removal for the whole run; losing the network in
    // between does not register it again.
    EXPECT_EQ(bucket.Calls(), (std::vector<std::string>{"add flushed 1", "remove flushed"}));
}

}  // namespace
