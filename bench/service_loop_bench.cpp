// The service loop: one tick with an idle manager (the target is under 1/1000
// of the one-second period), and the daemon's exit after SIGTERM with no
// online disks.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "network/KelvorOnlineCheck.h"
#include "service/KDService.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

// Times one tick of a service run in this process with scripted parts, and the stop of a real
// daemon process. The tick benchmark moves a fake clock by a second before each Think(), so no
// real second is spent waiting. The stop benchmark starts a daemon for each iteration, waits for
// its status file and reports only the time the stop took. The two share no state.
void BM_IdleTick(benchmark::State& state) {
    TempSystemFolders folders;
    auto clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Block);
    auto hostScript = std::make_shared<HostScript>(*clock);
    KelvorOnlineCheck online(hostScript->MakeHost(hostScript), clock);
    auto managerScript = std::make_shared<ManagerScript>();
    auto gatewayScript = std::make_shared<GatewayScript>();
    gatewayScript->connects = true;
    KDServiceSeams seams;
    seams.clock = clock;
    seams.managerFactory = ScriptedManager::Factory(managerScript);
    seams.gatewayFactory = [&](KDService&) { return std::make_unique<ScriptedGateway>(gatewayScript, clock); };
    seams.onlineCheck = &online;
    seams.instanceProbe = [](int) { return false; };
    KDService service(1, nullptr, 20010, std::move(seams));
    service.AnotherInstanceRuns();
    service.Think();  // loads, connects and starts: the ticks below are idle
    // After SkipWithError() the loop below ends without a pass, so a service that failed to start
    // yields no figure.
    if (service.GetStatusText() != "running") state.SkipWithError("the service did not start");
    for (auto _ : state) {
        clock->AdvanceMs(1000);
        service.Think();
    }
}

// From SIGTERM to the process's end, the daemon running with no online disks.
void BM_SigtermToExit(benchmark::State& state) {
    KDTestTempDir dir;
    const std::map<std::string, std::string> env = {
        {"KELVOR_SYSTEM_DATA_DIR", dir.File("etc")}, {"KELVOR_SYSTEM_CACHE_DIR", dir.File("cache")},
        {"KELVOR_RUN_DIR", dir.File("run")},         {"KD_ENDPOINT_ONLINECHECK", "127.0.0.1:9"},
        {"KD_ENDPOINT_WEBSERVICES", "127.0.0.1:9"},  {"KD_ENDPOINT_GATEWAY", "127.0.0.1:9"}};
    const std::string status = dir.File("etc") + "/" + ServiceStatusFileSuffix;
    for (auto _ : state) {
        KDTestProcess daemon({KD_DAEMON_BINARY, "-f", "--servicePort=20011"}, env);
        // Polls every 10 ms, 3000 times at most, which is about 30 seconds; after that the stop is
        // timed anyway.
        for (int i = 0; i < 3000 && ReadTextFile(status).find("unconfigured") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto start = std::chrono::steady_clock::now();
        const int code = daemon.Stop(std::chrono::seconds(60));
        // With manual time only this value counts, so starting the daemon and polling its status
        // stay out of the result.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (code != 0) state.SkipWithError("the daemon did not exit with 0");
    }
}

}  // namespace

BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);
// The count is fixed because the library would otherwise pick it from the short stop times alone,
// while each iteration also pays for an untimed start.
BENCHMARK(BM_SigtermToExit)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
