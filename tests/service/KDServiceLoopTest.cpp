// The service loop with a scripted manager and gateway, the online check on a
// scripted host and the fake clock: the status file after each state, the
// gateway's retry timing, and replacing the manager while the loop ticks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/KDExceptionText.h"
#include "foundation/KDebugLog.h"
#include "network/KelvorOnlineCheck.h"
#include "service/KDService.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

// Drives a KDService by calling Think() by hand and moving the fake clock between calls, so each
// tick's effect can be read from the script counters, the service's getters and the status file.
// The scripts are shared between the fixture and the fakes and stay readable after the service is
// gone. Due times are tested from both sides, one second before and at the tick that must act.
// This helper builds the exact bytes of the status file; it inserts the text unescaped, so callers
// pass text without markup characters.
std::string StatusText(int code, const std::string& text, int port) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n\t<code>" + std::to_string(code) +
           "</code>\n\t<text>" + text + "</text>\n\t<port>" + std::to_string(port) + "</port>\n</serviceStatus>\n";
}

class ServiceLoopTest : public ::testing::Test {
protected:
    // Both initializers use clock_, which works because members are built in declaration order and
    // clock_ stands above them. Declared below, it would still be an unconstructed pointer here.
    ServiceLoopTest()
        : hostScript_(std::make_shared<HostScript>(*clock_)), online_(hostScript_->MakeHost(hostScript_), clock_) {}

    // A service of mode 1 on port 20000 whose single-instance check passed.
    std::unique_ptr<KDService> Make(int port = 20000, const char* configPath = nullptr) {
        KDServiceSeams seams;
        seams.clock = clock_;
        seams.managerFactory = ScriptedManager::Factory(manager_);
        // The factory keeps the fixture's this pointer, and the next seam a plain pointer to
        // online_, so a service must be destroyed before the fixture. Tests ensure that by holding
        // it in a local.
        seams.gatewayFactory = [this](KDService&) { return std::make_unique<ScriptedGateway>(gateway_, clock_); };
        seams.onlineCheck = &online_;
        seams.instanceProbe = [](int) { return false; };
        auto service = std::make_unique<KDService>(1, configPath, port, std::move(seams));
        // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not
        // compile in a function that returns a pointer.
        EXPECT_FALSE(service->AnotherInstanceRuns());
        return service;
    }

    std::string StatusFile() const { return folders_.DataDir() + ServiceStatusFileSuffix; }
    // The cast comes before the multiplication, so the product is computed in 64 bits and not in
    // int.
    void Advance(int seconds) { clock_->AdvanceMs(int64_t(seconds) * 1000); }

    // Declared first and so destroyed last, after the online check and the scripts.
    TempSystemFolders folders_;
    // Blocking sleeps: the online check's recheck thread moves only with the test.
    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Block);
    std::shared_ptr<ManagerScript> manager_ = std::make_shared<ManagerScript>();
    std::shared_ptr<GatewayScript> gateway_ = std::make_shared<GatewayScript>();
    std::shared_ptr<HostScript> hostScript_;
    KelvorOnlineCheck online_;
    ScopedSysLogCapture syslog_;
};

TEST_F(ServiceLoopTest, WithoutSettingsTheStatusIsUnconfiguredTheManagerNeverStartsAndTheGatewayIsStillTried) {
    manager_->loadResult = false;
    auto service = Make();
    service->Think();
    EXPECT_EQ(ReadTextFile(StatusFile()), StatusText(3, "unconfigured", 20000));
    EXPECT_EQ(manager_->loads, 1);
    EXPECT_EQ(gateway_->attempts, 1);
    EXPECT_TRUE(syslog_->Contains("Kelvor Disk Vantrel has not been configured."));
    for (int i = 0; i < 5; ++i) {
        // 200 s is longer than the longest gateway delay of 150 s, so a retry falls due whatever
        // delay was drawn.
        Advance(200);
        service->Think();
    }
    EXPECT_EQ(manager_->startups, 0);
    EXPECT_EQ(manager_->loads, 1);  // loaded once only
    // Without settings there is nothing to start, so the tick never gets as far as asking whether
    // the host is online.
    EXPECT_EQ(hostScript_->CallCount(), 0u);
    EXPECT_GE(gateway_->attempts, 2);
    struct stat info {};
    ASSERT_EQ(stat(StatusFile().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServiceLoopTest, CorruptSettingsCountAsUnconfiguredWithASystemLogLine) {
    // The load throws instead of returning false. Think() has to catch that and end in the same
    // state as with missing settings; the log line tells the two apart.
    manager_->loadThrows = xXMLParseFailed;
    auto service = Make();
    service->Think();
    EXPECT_EQ(ReadTextFile(StatusFile()), StatusText(3, "unconfigured", 20000));
    EXPECT_TRUE(syslog_->Contains("Exception while loading configuration: "));
    EXPECT_EQ(manager_->startups, 0);
}

TEST_F(ServiceLoopTest, OfflineDefersTheStartBySixtySeconds) {
    hostScript_->SetFallback([](const HostCall&) { return HostReply::Answer(503, "down"); });
    auto service = Make();
    service->Think();
    // The offline answer started the recheck thread; stopped, it cannot race
    // this thread's next question (which would then pause on the fake clock).
    online_.StopRecheckThread();
    EXPECT_EQ(ReadTextFile(StatusFile()), StatusText(6, "offline", 20000));
    EXPECT_EQ(manager_->startups, 0);
    EXPECT_EQ(manager_->thinks, 0);  // the tick ends at the deferred start
    // ASSERT, because the next check indexes the first call.
    ASSERT_GE(hostScript_->CallCount(), 1u);
    // The online check was given the configuration's proxy (none here).
    EXPECT_EQ(hostScript_->Calls()[0].proxy, "");

    // Back online at once, but the next start is due only 60 s later.
    hostScript_->SetFallback([](const HostCall&) { return HostReply::Answer(200, "OK\n"); });
    Advance(59);
    service->Think();
    EXPECT_EQ(manager_->startups, 0);
    // The host would answer by now, but the status stays until the deferred start is due.
    EXPECT_EQ(service->GetStatusText(), "offline");
    // 59 + 1 = 60: the start runs at exactly 60 s, while a gateway retry needs one second more
    // than its delay.
    Advance(1);
    service->Think();
    EXPECT_EQ(manager_->startups, 1);
    EXPECT_EQ(ReadTextFile(StatusFile()), StatusText(1, "running", 20000));
    EXPECT_EQ(manager_->thinks, 2);  // ticked while the start waited, and after it
}

TEST_F(ServiceLoopTest, AFailedStartShowsTheShortFormAndRetriesAfterThreeHundredSeconds) {
    manager_->startupThrows = xAccountLoginFailed;
    auto service = Make();
    service->Think();
    // Built here, the exception carries another file and line than the one thrown by the script.
    // The texts can still match because the short form leaves out the place.
    KDException expected(xAccountLoginFailed, __FILE__, __LINE__, "", "scripted",
                         static_cast<const KDException*>(nullptr), "login refused");
    const std::string brief = FormatExceptionBasic(&expected).GetString();
    EXPECT_EQ(service->GetStatusCode(), sscFailed);
    EXPECT_EQ(service->GetStatusText().GetString(), brief);
    EXPECT_TRUE(syslog_->Contains("Exception on Startup: " + brief));
    EXPECT_EQ(manager_->startups, 1);

    Advance(299);
    service->Think();
    EXPECT_EQ(manager_->startups, 1);
    // Cleared before the retry is due, so the second start, at 299 + 1 = 300 s, succeeds.
    manager_->startupThrows.reset();
    Advance(1);
    service->Think();
    EXPECT_EQ(manager_->startups, 2);
    EXPECT_EQ(ReadTextFile(StatusFile()), StatusText(1, "running", 20000));
}

TEST_F(ServiceLoopTest, RunningTicksTheManagerWithTheWallTimeAndStartsItOnce) {
    clock_->SetWallTime(1700000000);
    auto service = Make();
    service->Think();
    EXPECT_EQ(ReadTextFile(StatusFile()), StatusText(1, "running", 20000));
    for (int i = 0; i < 3; ++i) {
        Advance(1);
        service->Think();
    }
    EXPECT_EQ(manager_->startups, 1);
    // One tick before the loop and three in it. The first tick both starts the manager and ticks
    // it, at 1700000000; the last one comes three seconds later.
    EXPECT_EQ(manager_->thinks, 4);
    EXPECT_EQ(manager_->lastThink, 1700000003);
    // Make() passed a null path, which the scripted manager records as "(default)".
    EXPECT_EQ(manager_->loadedPaths, std::vector<std::string>{"(default)"});
}

TEST_F(ServiceLoopTest, TheConfiguredPathIsLoadedAndDebugModeRaisesTheLevel) {
    manager_->debugMode = true;
    // The level is a global, so it is saved here and put back at the end; otherwise later tests in
    // this process would run at level 5.
    const int before = kelvorDebugLevel;
    auto service = Make(20000, "/srv/settings.xml");
    service->Think();
    EXPECT_EQ(manager_->loadedPaths, std::vector<std::string>{"/srv/settings.xml"});
    EXPECT_EQ(kelvorDebugLevel, 5);
    kelvorDebugLevel = before;
}

TEST_F(ServiceLoopTest, TheGatewayIsTriedAtTheFirstTickThenOnlyAfterTheDrawnDelay) {
    auto service = Make();
    service->Think();
    ASSERT_EQ(gateway_->attempts, 1);
    // Read after the tick, since the tick draws a new delay before its attempt.
    const int delay = service->GetGatewayRetryDelay();
    EXPECT_GE(delay, 31);
    EXPECT_LE(delay, 150);
    EXPECT_EQ(gateway_->drawnDelays.back(), delay);  // drawn anew before the attempt

    Advance(delay);  // last + delay < now is needed
    service->Think();
    EXPECT_EQ(gateway_->attempts, 1);
    // With a delay of 31, the tick at 31 s fails 0 + 31 < 31 and the one at 32 s passes.
    Advance(1);
    service->Think();
    EXPECT_EQ(gateway_->attempts, 2);
}

TEST_F(ServiceLoopTest, TheDelayAnAttemptSetsDecidesTheNextTry) {
    // The attempt overwrites the delay drawn just before it, so the retry comes at 11 s and not
    // after 31 s or more.
    gateway_->setDelay = 10;  // as without a login ticket
    auto service = Make();
    service->Think();
    EXPECT_EQ(service->GetGatewayRetryDelay(), 10);
    Advance(10);
    service->Think();
    EXPECT_EQ(gateway_->attempts, 1);
    Advance(1);
    service->Think();
    EXPECT_EQ(gateway_->attempts, 2);
}

TEST_F(ServiceLoopTest, AConnectedGatewayIsNotTriedAgain) {
    gateway_->connects = true;
    auto service = Make();
    service->Think();
    EXPECT_TRUE(syslog_->Contains("Connected to gateway."));
    // Far beyond any delay that can be drawn, so only the live connection can hold back a second
    // attempt.
    Advance(1000);
    service->Think();
    EXPECT_EQ(gateway_->attempts, 1);
}

TEST_F(ServiceLoopTest, ALostGatewayShowsStatusFiveAndAReconnectRestoresTheStatusBefore) {
    gateway_->connects = true;
    auto service = Make();
    service->Think();
    ASSERT_EQ(service->GetStatusText(), "running");

    gateway_->connected = false;  // the connection's thread ended
    gateway_->throws = xGatewayTransport;
    // One second more than the longest delay, because the comparison is strict.
    Advance(151);
    service->Think();
    EXPECT_EQ(service->GetStatusCode(), sscFailed);
    EXPECT_TRUE(syslog_->Contains("Connection to gateway failed: "));
    // A second failure while already down is silent and keeps the saved status.
    Advance(151);
    service->Think();

    gateway_->throws.reset();
    Advance(151);
    service->Think();
    // Had the second failure saved the current status again, the failure text would come back here
    // instead of "running".
    EXPECT_EQ(ReadTextFile(StatusFile()), StatusText(1, "running", 20000));
}

TEST_F(ServiceLoopTest, AFailureBeforeTheFirstConnectionIsSilent) {
    gateway_->throws = xGatewayTransport;
    auto service = Make();
    service->Think();
    // Nothing was connected yet, so there is no loss to report and no status to replace.
    EXPECT_FALSE(syslog_->Contains("Connection to gateway failed"));
    EXPECT_EQ(service->GetStatusText(), "running");
}

TEST_F(ServiceLoopTest, PortsOutsideTheRangeUseTheBuiltInPort) {
    for (int port : {0, -1, 65536, 100000}) {
        auto service = Make(port);
        EXPECT_EQ(service->GetPort(), 10909) << port;
    }
    // The highest valid port is kept; 65536 above is the first one replaced.
    EXPECT_EQ(Make(65535)->GetPort(), 65535);
}

TEST_F(ServiceLoopTest, StopEndsTheLoopAndRemovesTheStatusFile) {
    auto service = Make();
    std::thread loop([&] { service->ThinkUntilShutdown(); });
    // The first tick (bounded generously for a loaded machine).
    Eventually([&] { return manager_->thinks != 0; }, std::chrono::seconds(60));
    ASSERT_GE(manager_->thinks, 1);
    // Called only after a tick was seen: a shutdown before the loop's first tick would end it with
    // nothing started. Nobody moves the clock here, so the loop has to wake from the shutdown
    // itself.
    service->Shutdown();
    loop.join();
    // Read between the join and the reset: the loop's end writes "stopped", with the same code as
    // "running", and only destroying the service removes the file.
    EXPECT_EQ(ReadTextFile(StatusFile()), StatusText(1, "stopped", 20000));
    EXPECT_EQ(gateway_->disconnects, 1);
    service.reset();
    struct stat info {};
    EXPECT_NE(stat(StatusFile().c_str(), &info), 0);
    EXPECT_EQ(manager_->alive, 0);
    EXPECT_EQ(manager_->shutdowns, 1);
}

TEST_F(ServiceLoopTest, APostBeforeTheLoopEndsItWithoutATick) {
    auto service = Make();
    service->Shutdown();
    service->ThinkUntilShutdown();
    // Not even the settings were loaded: the shutdown is remembered and seen before the first
    // tick.
    EXPECT_EQ(manager_->loads, 0);
}

TEST_F(ServiceLoopTest, AnUnwritableStatusFolderOnlyCostsADebugLine) {
    // The data directory is a file: nothing can be written below it.
    std::ofstream(folders_.Dir().Path() + "/etc") << "not a folder";
    auto service = Make();
    service->Think();
    // Taken from the service's memory, since no file could be written to compare with.
    EXPECT_EQ(service->GetStatusText(), "running");
    EXPECT_EQ(manager_->startups, 1);
}

TEST_F(ServiceLoopTest, QueryMarkerFileReadsTheStatusBack) {
    auto service = Make(20001);
    // The markup characters must be escaped in the file and decoded again by the query for the
    // text to come back unchanged.
    service->SetStatus(sscFailed, "a <b> & c");
    int64_t modified = 0;
    ServiceStatusCode code = sscNone;
    CStr text;
    int port = 0;
    ASSERT_TRUE(KDService::QueryMarkerFile(1, modified, code, text, port));
    EXPECT_EQ(code, sscFailed);
    EXPECT_EQ(text, "a <b> & c");
    EXPECT_EQ(port, 20001);
    EXPECT_GT(modified, 0);

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // query reads it.
    std::ofstream(StatusFile()) << "<serviceStatus><code>1</code><text>x</text></serviceStatus>";
    EXPECT_FALSE(KDService::QueryMarkerFile(1, modified, code, text, port));  // no port
    std::ofstream(StatusFile()) << "not xml";
    EXPECT_FALSE(KDService::QueryMarkerFile(1, modified, code, text, port));
}

// "ClearConfig" replaces the manager on the gateway's thread while the loop
// ticks the old one: the service lock keeps the tick from a deleted manager
// (run under ThreadSanitizer).
TEST_F(ServiceLoopTest, ReplacingTheManagerWhileTheLoopTicksIsSafe) {
    auto service = Make();
    std::atomic<bool> done{false};
    std::thread gateway([&] {
        for (int i = 0; i < 200; ++i) service->SetManager(service->CreateManager());
        done = true;
    });
    while (!done) {
        service->Think();
        // Moving the clock lets timed work such as gateway retries fall due while managers are
        // being swapped.
        Advance(1);
    }
    gateway.join();
    service->Think();
    // The first manager plus 200 replacements. Each replacement shuts down the one before it,
    // which leaves 200 shut down and the last one alive in the service.
    EXPECT_EQ(manager_->created, 201);
    EXPECT_EQ(manager_->alive, 1);
    EXPECT_EQ(manager_->shutdowns, 200);
}

}  // namespace
