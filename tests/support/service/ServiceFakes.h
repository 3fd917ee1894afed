#pragma once
// Scripted fakes for the service's own tests: a disk manager (IKDManager)
// whose answers the test sets and whose calls it counts, a gateway link
// owning a real KDServiceProxy, a system-log capture and a port environment
// that puts the system folders into a temporary directory.

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "configuration/GlobalConfig.h"
#include "diskcore/BackupLog.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "foundation/KSysLog.h"
#include "foundation/KelvorPortEnvironment.h"
#include "service/IKDManager.h"
#include "service/KDServiceGatewayLink.h"
#include "service/KDServiceProxy.h"
#include "tests/support/KDTestTempDir.h"

// The whole file as text (empty when it cannot be read).
inline std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What every scripted manager of one test shares (a new manager after
// "ClearConfig" answers the same way).
struct ManagerScript {
    std::atomic<bool> loadResult{true};
    std::optional<KDExceptionCode> loadThrows;
    std::optional<KDExceptionCode> startupThrows;
    std::atomic<bool> debugMode{false};
    std::string userName;  // login account, empty: none
    std::string password;
    std::string computerName;

    std::atomic<int> created{0}, loads{0}, startups{0}, shutdowns{0}, thinks{0}, alive{0};
    std::atomic<time_t> lastThink{0};
    std::mutex lock;  // guards loadedPaths
    std::vector<std::string> loadedPaths;
};

class ScriptedManager : public IKDManager {
public:
    explicit ScriptedManager(std::shared_ptr<ManagerScript> script) : script_(std::move(script)) {
        ++script_->created;
        ++script_->alive;
    }
    ~ScriptedManager() override { --script_->alive; }

    bool LoadConfig(const char*, bool, const char* settingsFile) override {
        ++script_->loads;
        {
            std::lock_guard<std::mutex> guard(script_->lock);
            script_->loadedPaths.push_back(settingsFile ? settingsFile : "(default)");
        }
        if (script_->loadThrows)
            throw KDException(*script_->loadThrows, __FILE__, __LINE__, "", "scripted",
                              static_cast<const KDException*>(nullptr), "settings file is corrupt");
        configured_ = script_->loadResult.load();
        return configured_;
    }
    void Startup() override {
        ++script_->startups;
        if (script_->startupThrows)
            throw KDException(*script_->startupThrows, __FILE__, __LINE__, "", "scripted",
                              static_cast<const KDException*>(nullptr), "login refused");
    }
    void Shutdown() override { ++script_->shutdowns; }
    void Think(time_t now) override {
        ++script_->thinks;
        script_->lastThink = now;
    }
    void DeleteConfig() override {}
    bool IsConfigured() override { return configured_; }
    bool IsActive() override { return false; }
    bool HasAnyConnectedBuckets() override { return false; }
    int GetPlatform() override { return 2; }
    std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
        auto config = std::make_unique<GlobalConfig>();
        config->enableDebugMode.value = script_->debugMode.load();
        config->loginAccount.userName.value = script_->userName.c_str();
        config->loginAccount.password.value = script_->password.c_str();
        if (!script_->computerName.empty()) config->computerName.value = script_->computerName.c_str();
        return config;
    }
    std::unique_ptr<GlobalConfig> GetEmptyConfiguration() override { return std::make_unique<GlobalConfig>(); }
    std::unique_ptr<OperationReport> GetActiveOperationReport(int) override {
        return std::make_unique<OperationReport>();
    }
    std::unique_ptr<OperationReport> GetPendingOperationReport(int) override {
        return std::make_unique<OperationReport>();
    }
    bool GetNextBackupJobInfo(int64_t*, CStr&) override { return true; }
    std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int*) override { return nullptr; }
    void PostShowConfiguration(ShowableConfiguration) override {}
    std::unique_ptr<KXRCallable> CreateBackupSelectionController() override { return nullptr; }
    std::unique_ptr<KXRCallable> CreateBackupJobOracle(std::unique_ptr<BackupJobConfig>) override { return nullptr; }
    void HandleMethodCall(KXRDispatcher*, KXRMethodCall* call, KXRMethodResponse*) override {
        KD_THROW(xMethodNotFound, "Method %s not recognized.", "mgr");
        (void)call;
    }

    static KelvorDiskManagerFactory Factory(std::shared_ptr<ManagerScript> script) {
        return [script](KelvorDiskManagerEvents*, KelvorDiskManagerDelegate*) -> std::unique_ptr<IKDManager> {
            return std::make_unique<ScriptedManager>(script);
        };
    }

private:
    std::shared_ptr<ManagerScript> script_;  // shared answers and counters
    bool configured_ = false;                // the last load succeeded
};

// What the scripted gateway does on each attempt.
struct GatewayScript {
    std::atomic<bool> connects{false};      // result of an attempt
    std::atomic<int> setDelay{-1};          // delay an attempt sets, -1: keep the drawn one
    std::optional<KDExceptionCode> throws;  // an attempt fails
    std::atomic<bool> connected{false};     // what IsGatewayConnected answers
    std::atomic<int> attempts{0}, disconnects{0};
    std::mutex lock;               // guards drawnDelays
    std::vector<int> drawnDelays;  // the delay each attempt was handed
};

class ScriptedGateway : public KDServiceGatewayLink {
public:
    ScriptedGateway(std::shared_ptr<GatewayScript> script, std::shared_ptr<KDClock> clock)
        : script_(std::move(script)), proxy_(std::move(clock)) {}

    KDServiceProxy* GetServiceProxy() override { return &proxy_; }
    bool AttemptToConnect(int& retryDelaySeconds) override {
        ++script_->attempts;
        {
            std::lock_guard<std::mutex> guard(script_->lock);
            script_->drawnDelays.push_back(retryDelaySeconds);
        }
        if (script_->setDelay >= 0) retryDelaySeconds = script_->setDelay;
        if (script_->throws)
            throw KDException(*script_->throws, __FILE__, __LINE__, "", "scripted",
                              static_cast<const KDException*>(nullptr), "Connection to gateway failed.");
        script_->connected = script_->connects.load();
        return script_->connects;
    }
    bool IsGatewayConnected() override { return script_->connected; }
    void DisconnectGateway() override {
        ++script_->disconnects;
        script_->connected = false;
    }
    CStr GetGatewayProxy() override { return "proxy.example:3128"; }

private:
    std::shared_ptr<GatewayScript> script_;  // shared with the test
    KDServiceProxy proxy_;                   // the service's event sink and default callable
};

// Captures system-log notices while it lives.
class SysLogCapture : public KSysLogSink {
public:
    void Notice(const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    bool Contains(const std::string& text) {
        for (const auto& line : Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class ScopedSysLogCapture {
public:
    ScopedSysLogCapture() : capture_(std::make_shared<SysLogCapture>()), previous_(SetSysLogSink(capture_)) {}
    ~ScopedSysLogCapture() { SetSysLogSink(previous_); }
    SysLogCapture& operator*() { return *capture_; }
    SysLogCapture* operator->() { return capture_.get(); }

private:
    std::shared_ptr<SysLogCapture> capture_;
    std::shared_ptr<KSysLogSink> previous_;
};

// The system folders inside a temporary directory, as root (so service mode
// uses the system data directory).
class TempSystemFolders {
public:
    TempSystemFolders() : environment_(Make(dir_)) {}
    std::string DataDir() const { return dir_.Path() + "/etc/"; }
    std::string RunDir() const { return dir_.Path() + "/run/"; }
    const KDTestTempDir& Dir() const { return dir_; }

private:
    // The environment in force (the test-wide endpoint table, say) with other folders.
    static KelvorPortEnvironment Make(const KDTestTempDir& dir) {
        KelvorPortEnvironment environment = *GetPortEnvironment();
        environment.systemDataDirectory = (dir.Path() + "/etc/").c_str();
        environment.systemCacheDirectory = (dir.Path() + "/cache/").c_str();
        environment.runDirectory = (dir.Path() + "/run/").c_str();
        environment.effectiveUserId = [] { return 0u; };
        return environment;
    }

    KDTestTempDir dir_;                  // removed at the end
    ScopedPortEnvironment environment_;  // installed for the test
};
