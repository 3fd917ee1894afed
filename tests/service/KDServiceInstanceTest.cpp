// The single-instance check (the lock file and the "Ping" probe) and the
// static entry points Run and Stop.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/KDebugLog.h"
#include "service/KDService.h"
#include "service/KDServiceHookReceivers.h"
#include "service/KDServiceInstanceLock.h"
#include "service/KDServiceProxy.h"
#include "service/KelvorStartup.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Tests how KDService decides whether it may run and what Run, StartAsync and Stop leave behind.
// The probe is first checked alone, against an unused port and a scripted HTTP server. The later
// tests start the service with KDServiceSeams, which replace clock, manager, gateway and probe.
// The service is one object per process, reached through GetSharedService, and it remains after
// Run returns, even when the start was refused; a test that starts it therefore has to call Stop.
TEST(InstanceProbeTest, NothingListeningMeansNoOtherInstance) { EXPECT_FALSE(KDService::IsInstanceAlreadyRunning(9)); }

// One answer of the server and the verdict expected for it. The name becomes part of the test's
// name, so it has to be unique and made of letters and digits.
struct ProbeCase {
    const char* name;
    int status;
    const char* body;
    bool running;
};

class InstanceProbeAnswerTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(InstanceProbeAnswerTest, OnlyAWellFormedXmlRpcAnswerCounts) {
    KDTestPeerOptions options;
    options.plain = true;
    KDTestPeer peer("scripted", options);
    const ProbeCase& c = GetParam();
    std::string body = c.body;
    // The cases write single quotes to stay readable in C++ and get the double quotes of the XML
    // here. A body can therefore not contain a real apostrophe.
    for (char& ch : body)
        if (ch == '\'') ch = '"';
    std::string json =
        "{\"path\": \"/xmlrpc\", \"responses\": [{\"status\": " + std::to_string(c.status) + ", \"body\": \"";
    // Escapes quotes and backslashes for the JSON script. Line breaks are not handled, so the
    // bodies have to be without them.
    for (char ch : body) {
        if (ch == '"' || ch == '\\') json += '\\';
        json += ch;
    }
    json += "\", \"times\": -1}]}";
    peer.Script(json);
    EXPECT_EQ(KDService::IsInstanceAlreadyRunning(peer.Port()), c.running);
    auto requests = peer.Requests(0, 0.2);
    // The probe asks once and takes the first answer as final, whatever its status.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_NE(requests[0].body.find("<methodName>Ping</methodName>"), std::string::npos);
}

// Status 200 or any XML is not enough; it has to be an XML-RPC response. A fault counts too, since
// it still comes from an XML-RPC server.
INSTANTIATE_TEST_SUITE_P(
    Answers, InstanceProbeAnswerTest,
    ::testing::Values(
        ProbeCase{"NotFound", 404, "Not Found", false}, ProbeCase{"PlainPong", 200, "pong", false},
        ProbeCase{"OtherXml", 200, "<?xml version='1.0'?><html/>", false},
        ProbeCase{"Pong", 200,
                  "<?xml version='1.0'?><methodResponse><params><param><name>return</name><value><string>pong</string>"
                  "</value></param></params></methodResponse>",
                  true},
        ProbeCase{"Fault", 200,
                  "<?xml version='1.0'?><methodResponse><fault><value><struct><member><name>faultCode</name><value>"
                  "<int>1</int></value></member><member><name>faultString</name><value><string></string></value>"
                  "</member></struct></value></fault></methodResponse>",
                  true}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

class ServiceRunTest : public ::testing::Test {
protected:
    KDServiceSeams Seams(bool probeAnswers) {
        KDServiceSeams seams;
        seams.clock = clock_;
        seams.managerFactory = ScriptedManager::Factory(manager_);
        // Captures the fixture, so the service must be stopped before the test object goes away.
        seams.gatewayFactory = [this](KDService&) { return std::make_unique<ScriptedGateway>(gateway_, clock_); };
        // The flag is copied, because the probe is called after Seams has returned.
        seams.instanceProbe = [probeAnswers](int) { return probeAnswers; };
        return seams;
    }
    KelvorStartupParameters Params() {
        KelvorStartupParameters params;
        params.mode = rmService;
        params.servicePort = 20002;
        return params;
    }
    std::string StatusFile() const { return folders_.DataDir() + ServiceStatusFileSuffix; }

    TempSystemFolders folders_;
    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Block);
    // Shared with the manager that the factory makes, so alive and loads can still be read once
    // the service is gone.
    std::shared_ptr<ManagerScript> manager_ = std::make_shared<ManagerScript>();
    std::shared_ptr<GatewayScript> gateway_ = std::make_shared<GatewayScript>();
    ScopedSysLogCapture syslog_;
};

TEST_F(ServiceRunTest, RunCallsTheCallbackRunsTheLoopAndStopCleansUp) {
    const KelvorStartupParameters params = Params();
    static int calls = 0;
    // The static keeps its value when the test is repeated in one process.
    calls = 0;
    // The callback stops the service, so the loop ends at once.
    auto callback = [](void* argument) {
        // Run takes a plain function pointer, so the lambda captures nothing and gets its counter
        // through the argument handed to Run.
        ++*static_cast<int*>(argument);
        KDService::GetSharedService()->Shutdown();
    };
    EXPECT_TRUE(KDService::Run(&params, callback, &calls, Seams(false)));
    EXPECT_EQ(calls, 1);
    // Run has returned, but the service and its status file, now saying "stopped", are still
    // there. Removing both is the task of Stop.
    ASSERT_NE(KDService::GetSharedService(), nullptr);
    EXPECT_EQ(KDService::GetSharedService()->GetPort(), 20002);
    EXPECT_EQ(ReadTextFile(StatusFile()).find("<text>stopped</text>") != std::string::npos, true);
    KDService::Stop();
    EXPECT_EQ(KDService::GetSharedService(), nullptr);
    struct stat info {};
    // A nonzero result from stat means that the file is gone.
    EXPECT_NE(stat(StatusFile().c_str(), &info), 0);
    EXPECT_EQ(manager_->alive, 0);
    KDService::Stop();  // no service: nothing
}

TEST_F(ServiceRunTest, StartAsyncRunsTheLoopOnItsOwnThreadUntilStop) {
    const KelvorStartupParameters params = Params();
    ASSERT_TRUE(KDService::StartAsync(&params, Seams(false)));
    // The first tick loads the settings (bounded generously for a loaded machine).
    Eventually([&] { return manager_->loads != 0; }, std::chrono::seconds(60));
    // Also fails if the wait above ran out, which is why the result of Eventually is not checked
    // there.
    EXPECT_EQ(manager_->loads, 1);
    KDService::Stop();  // ends and joins the loop's thread
    EXPECT_EQ(KDService::GetSharedService(), nullptr);
    EXPECT_EQ(manager_->alive, 0);
    struct stat info {};
    EXPECT_NE(stat(StatusFile().c_str(), &info), 0);
}

TEST_F(ServiceRunTest, StartAsyncGivesUpWhenAnotherInstanceAnswers) {
    const KelvorStartupParameters params = Params();
    EXPECT_FALSE(KDService::StartAsync(&params, Seams(true)));
    EXPECT_TRUE(syslog_->Contains("Another service instance is already running."));
    KDService::Stop();
    // No settings were loaded, so the loop did not get as far as its first tick.
    EXPECT_EQ(manager_->loads, 0);
}

// The process hooks reach the running service's event queue, and nothing
// without a service.
TEST_F(ServiceRunTest, DebugLinesReachTheRunningServicesEventsThroughTheHooks) {
    // The hooks apply to the whole process and may be installed before a service exists; the line
    // printed next then reaches no queue.
    InstallServiceHookReceivers();
    ExternDebugPrint("before any service");
    const KelvorStartupParameters params = Params();
    // Static so that the callback can fill it without a capture.
    static std::string queued;
    queued.clear();
    auto callback = [](void*) {
        KDService* service = KDService::GetSharedService();
        ExternDebugPrint("a line for the front end");
        // The events have to be taken out inside the callback, while the service is alive. The
        // limit of 1048576 leaves ample room for the line looked for.
        queued = service->GetProxy()->EventQueue().PopEvents(1 << 20).GetString();
        service->Shutdown();
    };
    EXPECT_TRUE(KDService::Run(&params, callback, nullptr, Seams(false)));
    KDService::Stop();
    // The hooks are still installed but the service is gone, so this call must cope without one.
    ExternDebugPrint("after the service");
    // Left installed, the receivers would stay active for later tests in the process.
    RemoveServiceHookReceivers();
    EXPECT_NE(queued.find("<event type=\"debugPrint\">a line for the front end"), std::string::npos) << queued;
    EXPECT_EQ(queued.find("before any service"), std::string::npos);
}

// Something else on the service port (a web server answering 404) is not
// another instance: the service runs.
TEST_F(ServiceRunTest, AServerAnswering404OnThePortDoesNotStopTheService) {
    KDTestPeerOptions options;
    options.plain = true;
    // No script is set, so the server answers the probe with 404.
    KDTestPeer peer("scripted", options);
    KelvorStartupParameters params = Params();
    params.servicePort = peer.Port();
    KDServiceSeams seams = Seams(false);
    seams.instanceProbe = nullptr;  // the real "Ping"
    auto callback = [](void*) { KDService::GetSharedService()->Shutdown(); };
    EXPECT_TRUE(KDService::Run(&params, callback, nullptr, std::move(seams)));
    EXPECT_FALSE(syslog_->Contains("Another service instance is already running."));
    KDService::Stop();
    auto requests = peer.Requests(0, 0.2);
    // Proves that the real probe was sent and met the 404; without this check the test would also
    // pass if nothing had been asked.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 404);
}

// The two signs of another instance. Each case sets one of them, which shows that either is enough
// by itself.
struct SecondInstanceCase {
    const char* name;
    bool holdLock;
    bool probeAnswers;
};

// Takes WithParamInterface because TestWithParam would bring in a second ::testing::Test base next
// to that of ServiceRunTest.
class SecondInstanceTest : public ServiceRunTest, public ::testing::WithParamInterface<SecondInstanceCase> {};

TEST_P(SecondInstanceTest, GivesUpWithASystemLogLineAndLeavesTheStatusFileAlone) {
    // The first instance exists here just as a lock or a probe answer, so its folder and status
    // file are made by hand.
    mkdir(folders_.DataDir().c_str(), 0700);
    std::ofstream(StatusFile()) << "the first instance's status";
    KDServiceInstanceLock first;
    if (GetParam().holdLock) {
        // Uses the run mode that Params sets, so both compete for the same lock file. The lock
        // stays held until the end of the test and has to work between two objects of one process.
        ASSERT_TRUE(first.Acquire(ServiceLockFilePath(rmService)));
    }
    const KelvorStartupParameters params = Params();
    EXPECT_FALSE(KDService::Run(&params, nullptr, nullptr, Seams(GetParam().probeAnswers)));
    EXPECT_TRUE(syslog_->Contains("Another service instance is already running."));
    EXPECT_NE(KDService::GetSharedService(), nullptr);
    KDService::Stop();
    // Stop removes the status file after a normal run. After a refused start the file belongs to
    // the first instance and has to keep its content.
    EXPECT_EQ(ReadTextFile(StatusFile()), "the first instance's status");
    EXPECT_EQ(manager_->loads, 0);
}

INSTANTIATE_TEST_SUITE_P(Checks, SecondInstanceTest,
                         ::testing::Values(SecondInstanceCase{"LockHeld", true, false},
                                           SecondInstanceCase{"ProbeAnswered", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
