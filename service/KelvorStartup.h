#pragma once
// Process start-up of the daemon: the start-up parameters, the command line,
// platform set-up, signals, detaching, the pid file and the run of the
// service; the executable's main only adds the disk manager's factory.
//
// Options (each compared whole and case-sensitively; the port option by its
// 14-character prefix; anything else is ignored): "--service",
// "--pseudoservice" (mode 1), "--standalone" (3), "--servicePort=N" (base
// 10; no number, or outside 1..65535, gives the built-in 10909), "-d" (debug
// level 5), "-d0" (4), "-f" (stay in the foreground), "--test" (5). After the
// options the mode is always 1 (service).
//
// Signals: SIGINT, SIGQUIT, SIGTERM and SIGHUP only record the signal and post
// the loop semaphore (async-signal-safe); the main thread then stops the
// service and main returns 0. SIGPIPE and SIGURG are ignored.
//
// Pid file: "<run directory>kelvordiskserver.pid" (the directory seam),
// "%d\n" with the daemon's pid, mode 0600, replaced whole (AtomicFile);
// written only when the process detaches, never removed.
// Thread safety: start-up runs on the main thread before the service's
// threads exist. Failures: none leave KelvorMain; it returns 0 in service mode.

#include <csignal>

#include "foundation/CStr.h"
#include "service/KDService.h"

enum RunMode : int { rmService = 1, rmGUI = 2, rmStandalone = 3, rmSelfTest = 5 };

struct KelvorStartupParameters {
    static constexpr int ConfigPathBytes = 1024;

    int mode = rmGUI;                            // RunMode
    int servicePort = 10909;                     // local endpoint and single-instance probe
    bool daemonize = true;                       // cleared by "-f"
    char configPathOverride[ConfigPathBytes]{};  // settings file instead of the default name
};

extern KelvorStartupParameters globalStartupParams;

constexpr const char* ProgramName = "kelvordiskserver";
constexpr const char* SettingsFileName = "kelvordiskserver-settings.xml";
constexpr const char* LocalSettingsMarker = "kelvordiskusb.txt";

// Process set-up (KelvorPlatformInit, the lower layers' KelvorInit, srand) and
// fresh parameters: mode 2, daemonize, port 10909, no override; with
// "kelvordiskusb.txt" in the start directory mode 3 and the settings there.
void KelvorInit(KelvorStartupParameters* params);
// Applies one argument; always true.
bool KelvorProcessCommandLineArgument(KelvorStartupParameters* params, const char* arg);
// configPathOverride = the application directory + "kelvordiskserver-settings.xml".
void KelvorSetLocalConfigPathOverride(KelvorStartupParameters* params);
// umask 066; the previous mask goes to the FUSE layer (kd::fuse::SetUmask).
void KelvorPlatformInit();

// The pid file's path through the directory seam.
CStr KelvorPidFilePath();
// Writes "%d\n" with pid atomically (0600); false when it cannot.
bool KelvorWritePidFile(const char* path, pid_t pid);

// The loop semaphore the signal handlers post; lives for the process.
KDLoopSemaphore& KelvorSignalSemaphore();
// Installs the handlers. The last stop signal received, or 0.
void KelvorInstallSignalHandlers();
int KelvorStopSignal();

// The GUI entry of other editions: none here, -1.
int wxEntry(int argc, char** argv);
// The built-in self test (mode 5 only; never started by main).
void RunTestSuite();
// A check the suite does not run: packed proxy settings survive a round
// trip; throws 1 "xFailed" otherwise.
void RunConfigProxyServerTest();

// The whole of main: start-up, the service and clean-up. seams carry the
// disk manager's factory (the executable's); the loop semaphore is the
// signals' one. Returns the exit status.
int KelvorMain(int argc, char** argv, KDServiceSeams seams);

// Stops the service when the process runs its exit handlers.
class LinuxShutdownMonitor {
public:
    LinuxShutdownMonitor() = default;
    ~LinuxShutdownMonitor();
    LinuxShutdownMonitor(const LinuxShutdownMonitor&) = delete;
    LinuxShutdownMonitor& operator=(const LinuxShutdownMonitor&) = delete;
};
