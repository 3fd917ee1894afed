// The disk manager's settings: loaded from the real file in a temporary
// system folder, deep copies, deletion of the file; a start that cannot log
// in; empty reports, the "mgr." methods answered 114, and the backup objects'
// Delete through a dispatcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/BackupJobOracle.h"
#include "backup/BackupSelectionController.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "diskcore/BackupLog.h"
#include "diskcore/OperationReport.h"
#include "manager/KelvorDiskManager.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/support/KDTestFork.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"
#include "tests/support/shared/KDFakeClock.h"
#include "xmlrpc/KXRDispatcher.h"

namespace {

// Builds a request with one parameter, the handle that tells the dispatcher which object is meant.
// The method name goes in as it is, without escaping or trimming, so a trailing blank reaches the
// dispatcher.
std::string CallText(const std::string& method, int handle) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
           "</methodName><params><param name=\"objectHandle\"><value><int>" + std::to_string(handle) +
           "</int></value></param></params></methodCall>";
}

// Supplies the default proxy that the manager puts into configurations it creates itself.
class ProxyOwner : public KelvorDiskManagerDelegate {
public:
    CStr GetDefaultProxyServer() override { return "proxy.example:3128"; }
};

class DiskManager : public ::testing::Test {
protected:
    // Create gives a plain pointer that the unique_ptr takes over. The sink and the owner are
    // declared before the manager, so they exist when their addresses are passed in and are
    // destroyed after it.
    DiskManager() : manager_(KelvorDiskManager::Create(&events_, &owner_)) {}

    // The name is appended directly, so DataDir has to end with a separator.
    std::string SettingsPath() const { return folders_.DataDir() + KelvorConfigFile::kDefaultFileName; }
    // Writes a settings file with one online disk, a login account and flags set.
    void WriteSettings(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        GlobalConfig config;
        config.loginAccount.userName.value = "admin@example.com";
        config.loginAccount.password.value = "pw";
        // Set to a non-zero value only so that a test can see the manager clear it on load.
        config.securityFlags.value = 0x10;
        config.cacheDirectory.value = (folders_.Dir().Path() + "/cache/").c_str();
        config.AddBucketConfig(new BucketConfig);
        // The file is written by the real save code, so the load tests read the format the program
        // itself produces.
        KelvorConfigFile::SaveConfigToFile(path.c_str(), &config, static_cast<ShouldAllowUserInteraction>(0));
    }

    TempSystemFolders folders_;
    RecordingSink events_;
    ProxyOwner owner_;
    std::unique_ptr<KelvorDiskManager> manager_;
};

TEST_F(DiskManager, WithoutASettingsFileItStaysUnconfigured) {
    // A missing file is an ordinary answer, false, and not an error. Null as the file name means
    // the default file.
    EXPECT_FALSE(manager_->LoadConfig("", false, nullptr));
    EXPECT_FALSE(manager_->IsConfigured());
    EXPECT_EQ(manager_->GetManagerState(), msUnconfigured);
    EXPECT_EQ(manager_->GetSettingsFileName(), KelvorConfigFile::kDefaultFileName);
    EXPECT_EQ(ThrownBy([&] { manager_->Startup(); }).code, xAssertFailed);
}

// An empty file name picks the default file just as null does. Both configurations returned must
// be separate deep copies: the test changes the account and clears the disks in the first, and the
// second must still show what was loaded.
TEST_F(DiskManager, LoadsTheDefaultFileAndHandsOutDeepCleanedCopies) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, ""));
    EXPECT_TRUE(manager_->IsConfigured());
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);

    std::unique_ptr<GlobalConfig> first = manager_->GetActiveConfiguration();
    EXPECT_EQ(first->loginAccount.userName.value, "admin@example.com");
    EXPECT_EQ(first->buckets.Count(), 1);
    EXPECT_EQ(first->securityFlags.value, 0);  // cleaned on load
    first->loginAccount.userName.value = "changed";
    first->buckets.Clear(true);
    std::unique_ptr<GlobalConfig> second = manager_->GetActiveConfiguration();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(second->loginAccount.userName.value, "admin@example.com");
    EXPECT_EQ(second->buckets.Count(), 1);
}

TEST_F(DiskManager, LoadsAnExplicitFileAndRemembersItsName) {
    const std::string path = folders_.Dir().Path() + "/other/settings.xml";
    WriteSettings(path);
    ASSERT_TRUE(manager_->LoadConfig("", false, path.c_str()));
    // With a full path the manager remembers exactly what it was given, and the configuration file
    // class keeps the same path as the last one used.
    EXPECT_EQ(manager_->GetSettingsFileName(), path.c_str());
    EXPECT_EQ(KelvorConfigFile::GetLastConfigFileName(), path.c_str());
}

// With a bare name the two memories differ: the manager keeps "other.xml", while the configuration
// file class keeps the full path in the settings folder.
TEST_F(DiskManager, LoadsABareFileNameFromTheSettingsFolderAndRemembersIt) {
    const std::string path = folders_.DataDir() + "other.xml";
    WriteSettings(path);
    ASSERT_TRUE(manager_->LoadConfig("", false, "other.xml"));
    EXPECT_EQ(manager_->GetSettingsFileName(), "other.xml");
    EXPECT_EQ(KelvorConfigFile::GetLastConfigFileName(), path.c_str());
}

TEST_F(DiskManager, AnUnreadableSettingsFileThrowsAndChangesNothing) {
    std::filesystem::create_directories(SettingsPath());  // a folder where the file should be
    // ThrownBy gives code 0 when nothing was thrown, so this demands an exception without fixing
    // which one. A folder in the file's place counts as unreadable, not as missing, and must not
    // be answered with false.
    EXPECT_NE(ThrownBy([&] { manager_->LoadConfig("", false, nullptr); }).code, 0);
    EXPECT_FALSE(manager_->IsConfigured());
}

TEST_F(DiskManager, ACorruptSettingsFileThrowsAndChangesNothing) {
    std::filesystem::create_directories(folders_.DataDir());
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the load begins.
    std::ofstream(SettingsPath()) << "this is not xml <";
    EXPECT_EQ(ThrownBy([&] { manager_->LoadConfig("", false, nullptr); }).code, xCorruptedSettingsData);
    EXPECT_FALSE(manager_->IsConfigured());
}

// Even with nothing loaded the caller gets a usable object, never null. Both getters ask the owner
// for the proxy, so new settings begin with it filled in.
TEST_F(DiskManager, WithoutSettingsCopiesAreDefaultsWithTheOwnersProxy) {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->buckets.Count(), 0);
    EXPECT_NE(config->proxyServer.GetPackedString().Find("proxy.example:3128"), -1);
    EXPECT_NE(manager_->GetEmptyConfiguration()->proxyServer.GetPackedString().Find("proxy.example:3128"), -1);
}

TEST_F(DiskManager, DeleteConfigRemovesTheFileAndNeverThrows) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, nullptr));
    manager_->DeleteConfig();
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
    manager_->DeleteConfig();  // already gone
    // The inner folder makes the target a folder that is not empty, which a plain remove cannot
    // delete. The call must still return normally and leave it there.
    std::filesystem::create_directories(SettingsPath() + "/inside");
    manager_->DeleteConfig();  // a folder there: logged only
    EXPECT_TRUE(std::filesystem::exists(SettingsPath()));
}

// The web services are unreachable here: the start fails with the login's
// failure and changes nothing.
TEST_F(DiskManager, StartupFailsWithTheLoginAndShutdownDropsTheSettings) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, nullptr));
    const CaughtKDException failure = ThrownBy([&] { manager_->Startup(); });
    EXPECT_NE(failure.code, 0);
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
    EXPECT_EQ(events_.changed.load(), 0);
    // Zero means that no renewal is planned, because the login never succeeded.
    EXPECT_EQ(manager_->GetTicketRenewalTime(), 0);
    // A tick after a failed start must be harmless, since a timer may go on calling it.
    manager_->Think(1700000000);
    manager_->Shutdown();
    // Shutdown also works on a manager that never started. It drops the settings but leaves the
    // state at msConfigured.
    EXPECT_FALSE(manager_->IsConfigured());
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
}

TEST_F(DiskManager, ReportsNoWorkAndNoBuckets) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, nullptr));
    // The settings hold one disk but nothing was started. Known or unknown, each id gets an empty
    // report and not null, so callers need no null check.
    for (int bucket : {0, 1, 99}) {
        std::unique_ptr<OperationReport> active = manager_->GetActiveOperationReport(bucket);
        std::unique_ptr<OperationReport> pending = manager_->GetPendingOperationReport(bucket);
        ASSERT_NE(active, nullptr);
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(active->Count(), 0);
        EXPECT_EQ(pending->Count(), 0);
    }
    // These odd starting values make any write to the outputs visible, while the call itself still
    // returns true.
    int64_t time = 5;
    CStr name = "x";
    // No backup scheduled: the outputs stay as they were.
    EXPECT_TRUE(manager_->GetNextBackupJobInfo(&time, name));
    EXPECT_EQ(time, 5);
    EXPECT_EQ(name, "x");
    int logTime = 7;
    EXPECT_EQ(manager_->GetLastBackupLogEntry(&logTime), nullptr);
    EXPECT_FALSE(manager_->IsActive());
    EXPECT_FALSE(manager_->HasAnyConnectedBuckets());
    EXPECT_EQ(manager_->GetPlatform(), 2);
    manager_->PostShowConfiguration(static_cast<ShowableConfiguration>(4));
    EXPECT_EQ(events_.shown, std::vector<int>{4});
}

// The global pointer follows creation and does not remember earlier managers: once the second one
// is destroyed it becomes null, although the first is still alive. Code that reads it must expect
// null even while a manager exists.
TEST_F(DiskManager, GlobalInstanceFollowsTheNewestLiveManager) {
    EXPECT_EQ(globalManagerInstance.load(), manager_.get());
    {
        // A manager can be created without a sink and without an owner.
        std::unique_ptr<KelvorDiskManager> second(KelvorDiskManager::Create(nullptr, nullptr));
        EXPECT_EQ(globalManagerInstance.load(), second.get());
    }
    EXPECT_EQ(globalManagerInstance.load(), nullptr);
    manager_.reset();
    EXPECT_EQ(globalManagerInstance.load(), nullptr);
}

TEST_F(DiskManager, UnknownManagerMethodsAnswer114) {
    KXRDispatcher dispatcher(KDFakeClock::AdvancingFrom(1700000000));
    const int handle = dispatcher.RegisterCallable(manager_.get());
    // The list has a different spelling, a trailing blank, a plain unknown name and one without
    // the prefix. The error text must repeat each name exactly, blank included.
    for (const char* method : {"mgr.getplatform", "mgr.GetActiveConfiguration ", "mgr.Delete", "GetPlatform"}) {
        SCOPED_TRACE(method);
        const CaughtKDException failure =
            ThrownBy([&] { dispatcher.HandleRequest(nullptr, CallText(method, handle).c_str()); });
        EXPECT_EQ(failure.code, xMethodNotFound);
        EXPECT_EQ(failure.message, std::string("Method ") + method + " not recognized.");
    }
    // The fixture owns the manager, so it is only taken off the dispatcher's list here and
    // destroyed later with the fixture.
    dispatcher.UnregisterCallable(manager_.get(), false);
}

// Each backup object answers its own methods; a Delete of the other kind leaves
// it registered, its own Delete frees it once the response is complete.
TEST_F(DiskManager, BackupObjectsAnswerTheirOwnMethodsAndTheirDelete) {
    KXRDispatcher dispatcher(KDFakeClock::AdvancingFrom(1700000000));
    auto job = std::make_unique<BackupJobConfig>();
    job->jobName.value = "Nightly";
    std::unique_ptr<KXRCallable> oracle = manager_->CreateBackupJobOracle(std::move(job));
    // This is read while the unique_ptr still holds the oracle; its release below hands the object
    // on.
    EXPECT_EQ(static_cast<BackupJobOracle*>(oracle.get())->GetJob()->jobName.value, "Nightly");
    const struct {
        const char* prefix;
        KXRCallable* object;
        const char* foreignDelete;
        int foreignCode;  // unknown "backupsel." names fail, unknown "bjo." names answer nothing
    } objects[] = {{"backupsel", manager_->CreateBackupSelectionController().release(), "bjo.Delete", xMethodNotFound},
                   {"bjo", oracle.release(), "backupsel.Delete", 0}};
    for (const auto& o : objects) {
        SCOPED_TRACE(o.prefix);
        // With Owned the dispatcher takes over the released object and frees it on its own Delete,
        // so the test must not delete it.
        const int handle = dispatcher.RegisterCallable(o.object, KXRDispatcher::Owned);
        EXPECT_EQ(ThrownBy([&] { dispatcher.HandleRequest(nullptr, CallText(o.foreignDelete, handle).c_str()); }).code,
                  o.foreignCode);
        // The handle still leads to the same object, so the other kind's Delete had no effect,
        // whether it was refused with an error or passed without one.
        EXPECT_EQ(dispatcher.GetCallableByHandle(handle), o.object);
        // Code 0 means that nothing was thrown. Afterwards the handle must lead nowhere, so it
        // cannot be used for a second Delete.
        EXPECT_EQ(ThrownBy([&] {
                      dispatcher.HandleRequest(nullptr, CallText(std::string(o.prefix) + ".Delete", handle).c_str());
                  }).code,
                  0);
        EXPECT_EQ(dispatcher.GetCallableByHandle(handle), nullptr);
    }
}

}  // namespace

TEST_F(DiskManager, AMissingFileAnswersFalseAndChangesNothing) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, nullptr));
    // The answer is false, as on a first load, and neither the remembered name nor the loaded
    // settings may follow the failed attempt.
    EXPECT_FALSE(manager_->LoadConfig("", false, "missing.xml"));
    EXPECT_EQ(manager_->GetSettingsFileName(), KelvorConfigFile::kDefaultFileName);
    EXPECT_EQ(manager_->GetActiveConfiguration()->loginAccount.userName.value, "admin@example.com");
}

// Each is a clear error; the running configuration stays as it was.
TEST_F(DiskManager, BadSettingsFilesAreRefusedAndTheRunningConfigurationKept) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, nullptr));
    const std::string target = folders_.Dir().Path() + "/elsewhere.xml";
    WriteSettings(target);
    // The link points to a valid settings file, so the refusal is due to the link itself and not
    // to the contents.
    std::filesystem::create_symlink(target, folders_.DataDir() + "planted.xml");
    std::ofstream(folders_.DataDir() + "empty.xml").close();
    std::ofstream(folders_.DataDir() + "text.xml") << "not xml at all";
    std::ofstream(folders_.DataDir() + "huge.xml").close();
    // Resizing makes a file of 64 << 20 = 67108864 bytes without writing them. Its size must be
    // noticed first, or it would be reported as corrupt like the other two.
    std::filesystem::resize_file(folders_.DataDir() + "huge.xml", int64_t(64) << 20);
    const struct {
        const char* name;
        int code;
    } cases[] = {{"planted.xml", xSettingsDataPermissions},
                 {"empty.xml", xCorruptedSettingsData},
                 {"text.xml", xCorruptedSettingsData},
                 {"huge.xml", xFileTooLarge}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThrownBy([&] { manager_->LoadConfig("", false, c.name); }).code, c.code);
        // Checked after each refusal, because a load that stored the name before reading the file
        // would pass the check on the code and still leave the wrong name behind.
        EXPECT_EQ(manager_->GetSettingsFileName(), KelvorConfigFile::kDefaultFileName);
        EXPECT_EQ(manager_->GetActiveConfiguration()->loginAccount.userName.value, "admin@example.com");
    }
}

TEST_F(DiskManager, SetConfigRefusesUnusableSettingsAndCompletesTheCacheFolder) {
    struct Case {
        const char* name;
        std::function<void(GlobalConfig&)> edit;
    };
    // Each edit spoils one field of an otherwise default configuration, so the refusal can be
    // traced to that field. The manager must remain unconfigured, which means the check comes
    // before the settings are taken over.
    const std::vector<Case> refused = {
        {"empty cache", [](GlobalConfig& c) { c.cacheDirectory.value = ""; }},
        {"negative log duration", [](GlobalConfig& c) { c.logDuration.value = -1; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto config = std::make_unique<GlobalConfig>();
        c.edit(*config);
        EXPECT_EQ(ThrownBy([&] { manager_->SetConfig(std::move(config)); }).code, xInvalidSettingsData);
        EXPECT_FALSE(manager_->IsConfigured());
    }
    auto config = std::make_unique<GlobalConfig>();
    // The missing slash is deliberate: the manager must add it, because later paths are made by
    // appending to this folder.
    const std::string cache = folders_.Dir().Path() + "/no-slash";
    config->cacheDirectory.value = cache.c_str();
    config->proxyServer.FromPackedString("proxy.test:8080");
    manager_->SetConfig(std::move(config));
    EXPECT_EQ(manager_->GetActiveConfiguration()->cacheDirectory.Get(), (cache + "/").c_str());
    EXPECT_EQ(KelvorDiskManager::sqliteTempPath, CStr((cache + "/temp").c_str()));
    // The temp folder must really exist, since SQLite is told to put its temporary files there.
    // Its directory variable is global to the process, so it changes for each database in it.
    EXPECT_TRUE(std::filesystem::is_directory(cache + "/temp"));
    EXPECT_STREQ(sqlite3_temp_directory, (cache + "/temp").c_str());
    // The online check keeps its own copy of the proxy, and SetConfig has to pass the new one on.
    EXPECT_EQ(KelvorOnlineCheck::Instance().SafeGetProxy(),
              manager_->GetActiveConfiguration()->proxyServer.GetPackedString());
}

TEST_F(DiskManager, SaveConfigWithoutAConfigurationWritesNothing) {
    // There is nothing to save yet, and a file of defaults written here would later be loaded as
    // if it were real settings.
    manager_->SaveConfig(static_cast<ShouldAllowUserInteraction>(1));
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
}

// The numbers start at 0 and each call takes the next one, so an earlier backup is not
// overwritten.
TEST_F(DiskManager, BackupConfigNumbersItsCopies) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, nullptr));
    manager_->BackupConfig();
    manager_->BackupConfig();
    EXPECT_TRUE(std::filesystem::exists(SettingsPath() + "-backup-0"));
    EXPECT_TRUE(std::filesystem::exists(SettingsPath() + "-backup-1"));
    EXPECT_FALSE(std::filesystem::exists(SettingsPath() + "-backup-2"));
}

// A full disk or a failing step: reported, never thrown, the file intact.
TEST_F(DiskManager, AFailedSaveKeepsThePreviousFile) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, nullptr));
    // The contents are kept for a byte-for-byte comparison after the failed save.
    std::ifstream in(SettingsPath());
    const std::string before((std::istreambuf_iterator<char>(in)), {});
    FaultInjectingFileSystem full(folders_.DataDir());
    full.DiskFullAfter(10);
    {
        // The failing file system is in force only inside this block, so the check below reads the
        // file normally.
        ScopedFileSystemCalls scope(full);
        manager_->SaveConfig(static_cast<ShouldAllowUserInteraction>(1));
    }
    // Without this check the test would also pass if the save had never reached the disk, as the
    // file would be unchanged then too.
    EXPECT_TRUE(full.Fired());
    std::ifstream again(SettingsPath());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
}

// A process killed at any moment of a save leaves the old file or the new
// one, whole.
TEST_F(DiskManager, AKilledSaveNeverLeavesAShortFile) {
    WriteSettings(SettingsPath());
    ASSERT_TRUE(manager_->LoadConfig("", false, nullptr));
    // The fixed seed gives the same twenty delays on every run, so a failing round can be
    // repeated.
    std::mt19937 random(42);
    for (int round = 0; round < 20; ++round) {
        const unsigned delayUs = random() % 20000;
        KDTestFork child([&] {
            // A timer, not a thread: a thread started in a forked copy of a
            // threaded process can hang (the sanitizers' runtime locks).
            signal(SIGALRM, [](int) { kill(getpid(), SIGKILL); });
            itimerval timer{};
            // The delay lies between 0 and 19999, and one is added because a timer set to zero is
            // switched off, which would leave the child saving forever. The result, 1 to 20000
            // microseconds, stays below the full second that tv_usec may not reach.
            timer.it_value.tv_usec = static_cast<suseconds_t>(delayUs) + 1;
            setitimer(ITIMER_REAL, &timer, nullptr);
            // Saving without end makes sure that the signal arrives while saves are running; the
            // return below is there for the lambda's type.
            for (;;) manager_->SaveConfig(static_cast<ShouldAllowUserInteraction>(1));
            return 0;
        });
        // Wait reports a death by signal as 200 plus its number, so with SIGKILL being 9 this
        // expects 209. Any other value would mean the child ended in some other way.
        EXPECT_EQ(child.Wait(), 200 + SIGKILL);
        GlobalConfig loaded;
        // The parent reads the file into a fresh object, so what is checked comes from the disk
        // and not from the settings its manager still holds in memory.
        ASSERT_TRUE(KelvorConfigFile::LoadConfigFromFile(KelvorConfigFile::kDefaultFileName, &loaded, "", false));
        EXPECT_EQ(loaded.loginAccount.userName.value, "admin@example.com");
        EXPECT_EQ(loaded.buckets.Count(), 1);
    }
}
