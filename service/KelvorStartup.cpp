// Start-up: parameters, command line, platform set-up, pid file and main.
#include "service/KelvorStartup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/AtomicFile.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KDebugLog.h"
#include "foundation/KSysLog.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortWellKnownDirs.h"
#include "localaccess/KelvorFuse.h"
#include "network/KelvorInit.h"
#include "service/KDServiceHookReceivers.h"

KelvorStartupParameters globalStartupParams;

namespace {

constexpr size_t PortOptionPrefix = 14;  // "--servicePort="

// Stops the service when the process runs its exit handlers.
LinuxShutdownMonitor shutdownMonitor;

}  // namespace

LinuxShutdownMonitor::~LinuxShutdownMonitor() { KDService::Stop(); }

void KelvorPlatformInit() {
    // The FUSE layer keeps the old mask for the default modes it shows.
    kd::fuse::SetUmask(static_cast<int>(umask(066)));
}

void KelvorSetLocalConfigPathOverride(KelvorStartupParameters* params) {
    const CStr path = GetApplicationDirectoryUTF8() + SettingsFileName;
    std::snprintf(params->configPathOverride, sizeof params->configPathOverride, "%s", path.GetString());
}

void KelvorInit(KelvorStartupParameters* params) {
    KelvorPlatformInit();
    KelvorInit();
    srand(unsigned(time(nullptr)));
    *params = KelvorStartupParameters{};
    params->mode = rmGUI;
    params->daemonize = true;
    params->servicePort = 10909;
    params->configPathOverride[0] = '\0';
    if (FileExistsInApplicationDirectoryUTF8(LocalSettingsMarker)) {
        params->mode = rmStandalone;
        KelvorSetLocalConfigPathOverride(params);
    }
}

bool KelvorProcessCommandLineArgument(KelvorStartupParameters* params, const char* arg) {
    if (!arg) return true;
    if (!strcmp(arg, "--service") || !strcmp(arg, "--pseudoservice")) {
        params->mode = rmService;
    } else if (!strcmp(arg, "--standalone")) {
        params->mode = rmStandalone;
    } else if (!strncmp(arg, "--servicePort=", PortOptionPrefix)) {
        errno = 0;
        const long port = strtol(arg + PortOptionPrefix, nullptr, 10);
        // Out of range counts as no number: the service then uses 10909.
        params->servicePort = (errno == 0 && port >= 1 && port <= 65535) ? int(port) : 0;
    } else if (!strcmp(arg, "-d")) {
        kelvorDebugLevel = 5;
    } else if (!strcmp(arg, "-d0")) {
        kelvorDebugLevel = 4;
    } else if (!strcmp(arg, "-f")) {
        params->daemonize = false;
    } else if (!strcmp(arg, "--test")) {
        params->mode = rmSelfTest;
    }
    return true;
}

CStr KelvorPidFilePath() {
    CStr path = GetPortEnvironment()->runDirectory;
    if (path.IsEmpty() || path[path.Len() - 1] != '/') path += "/";
    path += ProgramName;
    path += ".pid";
    return path;
}

bool KelvorWritePidFile(const char* path, pid_t pid) {
    const CStr text = CStr::FormatStatic("%d\n", int(pid));
    ForceDirectoryForFile(path);
    return AtomicFile::Replace(path, text, text.Len(), AtomicFile::kOwnerOnly).Succeeded();
}

int wxEntry(int, char**) { return -1; }

namespace {

// Detaches unless "-f" was given; the pid file follows the fork.
void Detach(const KelvorStartupParameters& params) {
    if (!params.daemonize) return;
    if (daemon(0, 0) != 0) {
        const int error = errno;
        if (kelvorDebugLevel > 1)
            ExternDebugPrint("Unable to fork daemon to run in the background (%d): %s", error, strerror(error));
    } else {
        KelvorWritePidFile(KelvorPidFilePath(), getpid());
    }
    setsid();
}

// In the foreground the system-log lines also go to stderr, where the
// person who started the service sees them.
class ForegroundSysLogSink : public KSysLogSink {
public:
    void Notice(const char* text) override {
        system_->Notice(text);
        std::fprintf(stderr, "%s: %s\n", ProgramName, text);
    }

private:
    std::shared_ptr<KSysLogSink> system_ = MakeSystemLogSink();  // the real system log
};

// Test and packaging set-ups point the system folders elsewhere; the
// service itself never sets these.
void ApplyDirectoryOverrides() {
    KelvorPortEnvironment environment = *GetPortEnvironment();
    bool changed = false;
    const auto take = [&](const char* name, CStr& field) {
        const char* value = getenv(name);
        if (value && value[0] == '/') {
            field = value;
            if (field[field.Len() - 1] != '/') field += "/";
            changed = true;
        }
    };
    take("KELVOR_SYSTEM_DATA_DIR", environment.systemDataDirectory);
    take("KELVOR_SYSTEM_CACHE_DIR", environment.systemCacheDirectory);
    take("KELVOR_RUN_DIR", environment.runDirectory);
    // Installed for the life of the process.
    if (changed) static ScopedPortEnvironment overrides(std::move(environment));
    // The debug log's folder: otherwise fixed for root.
    const char* logFolder = getenv("KELVOR_LOG_DIR");
    if (logFolder && logFolder[0] == '/') {
        CStr path = logFolder;
        if (path[path.Len() - 1] != '/') path += "/";
        path += ProgramName;
        path += ".log";
        SetDebugLogPath(path.GetString());
    }
}

}  // namespace

int KelvorMain(int argc, char** argv, KDServiceSeams seams) {
    // First of all, so a stop during start-up still ends with status 0.
    KelvorInstallSignalHandlers();
    ApplyDirectoryOverrides();
    KelvorInit(&globalStartupParams);
    for (int i = 1; i < argc; ++i) KelvorProcessCommandLineArgument(&globalStartupParams, argv[i]);
    globalStartupParams.mode = rmService;
    if (!globalStartupParams.daemonize) SetSysLogSink(std::make_shared<ForegroundSysLogSink>());

    int status = 0;
    if (KelvorStopSignal() == 0) {
        switch (globalStartupParams.mode) {
            case rmService:
                Detach(globalStartupParams);
                if (KelvorStopSignal() == 0) {
                    seams.semaphore = &KelvorSignalSemaphore();
                    InstallServiceHookReceivers();
                    KDService::Run(&globalStartupParams, nullptr, nullptr, std::move(seams));
                }
                break;
            case rmStandalone:
                seams.semaphore = &KelvorSignalSemaphore();
                InstallServiceHookReceivers();
                if (!KDService::IsInstanceAlreadyRunning(globalStartupParams.servicePort))
                    KDService::StartAsync(&globalStartupParams, std::move(seams));
                status = wxEntry(argc, argv);
                break;
            case rmSelfTest:
                RunTestSuite();
                break;
            default:
                status = wxEntry(argc, argv);
                break;
        }
    }
    // The loop ended (a stop signal) or never ran: stop on this thread.
    KDService::Stop();
    RemoveServiceHookReceivers();
    KelvorCleanup();
    return status;
}
