// Reconfigure of a running disk manager: recorded bucket managers on the
// scripted mount layer, the drive worker in between, a recording sink and
// the debug lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KPathUtil.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/manager/ScriptedMounts.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/DebugLogFixture.h"

namespace {

// Records the debug lines and exception reports at level 3.
class DebugLines {
public:
    // The recorder must be built before it is installed. Members initialize in declaration order,
    // so hooks_ has to stay declared ahead of previous_, or SetEventHooks would receive an unset
    // pointer.
    DebugLines() : level_(kelvorDebugLevel.load()), previous_(SetEventHooks(hooks_)) { kelvorDebugLevel = 3; }
    ~DebugLines() {
        kelvorDebugLevel = level_;
        SetEventHooks(previous_);
    }
    // Matches any part of a recorded line, so callers may pass just a beginning. The mutex is
    // needed because lines can arrive from the drive worker while the vector is searched.
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> guard(hooks_->mutex);
        for (const std::string& seen : hooks_->lines)
            if (seen.find(line) != std::string::npos) return true;
        return false;
    }

private:
    std::shared_ptr<HookRecorder> hooks_ = std::make_shared<HookRecorder>();
    int level_;
    std::shared_ptr<KEventHooks> previous_;
};

class SettingsApply : public ::testing::Test {
protected:
    SettingsApply() {
        // The flag is read at each login, not when the hook is installed, so a test can let the
        // first login pass and make a later one fail.
        manager_->fakeLogin = [this](bool) {
            if (loginFails_) KD_THROW_MSG(xAccountLoginFailed, "scripted login failure");
        };
        manager_->mountLayer = mounts_;
    }

    std::string CacheDir() const { return folders_.Dir().Path() + "/cache-a/"; }

    // A started manager with count disks mounted at "/mnt/disk-<n>".
    void Start(int count) {
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(count);
        config->cacheDirectory.value = CacheDir().c_str();
        int n = 0;
        for (BucketConfig* disk : config->buckets.Walk()) {
            disk->bucketDisabledFeatures.value = 0;
            disk->networkDrive.Set(PlatformVersionLinux, ("/mnt/disk-" + std::to_string(n++)).c_str());
        }
        // The IDs must be collected before the configuration is moved into the manager. Their
        // order is the disk order, so ids_[0] is the disk mounted at "/mnt/disk-0".
        ids_ = BucketIds(*config);
        manager_->SetConfig(std::move(config));
        manager_->Startup();
        // The hooks attach to running bucket managers, which Startup has to create first. The
        // drain that follows lets the initial mounts finish, so a journal size taken by a test is
        // not overtaken by them.
        NoteReconfigures();
        Drain();
    }
    // Each running disk notes "reconfigure <id>" in the mount journal.
    void NoteReconfigures() {
        // Holding the manager lock keeps the bucket pointers valid while their hooks are set.
        KAutoMutex guard(&manager_->GetManagerLock());
        for (int id : ids_) {
            auto* bucket = static_cast<RecordedBucket*>(manager_->GetBucketByID(id));
            if (bucket == nullptr) continue;
            bucket->takesNewSettings = true;
            bucket->onReconfigure = [this, id](BucketConfig*) {
                // The throw comes before the note, so a disk that refuses its settings leaves no
                // "reconfigure" line in the mount journal. failing_ is read at call time and can
                // be changed between two Reconfigure calls.
                if (failing_ == id) KD_THROW_MSG(xFailed, "scripted reconfigure failure");
                mounts_->Note("reconfigure " + std::to_string(id));
            };
        }
    }
    void Drain() {
        EXPECT_TRUE(manager_->GetDriveMapper().PauseAndDrain());
        // The queue has to be released again, or mount jobs queued by the next step would stay
        // waiting.
        manager_->GetDriveMapper().UnpauseQueue();
    }
    // The active configuration with edit applied (Set marks what changed).
    void Apply(const std::function<void(GlobalConfig&)>& edit) {
        std::unique_ptr<GlobalConfig> next = manager_->GetActiveConfiguration();
        edit(*next);
        // If this throws, the drain below is not reached. Tests that expect a failure therefore
        // call Reconfigure themselves and drain afterwards where they need to.
        manager_->Reconfigure(std::move(next));
        Drain();
    }
    // The mount journal only grows, so a size taken earlier marks where the new lines begin: with
    // 2 remembered and 5 recorded, the last three are returned.
    std::vector<std::string> MountsSince(size_t before) {
        const std::vector<std::string> journal = mounts_->Journal();
        return std::vector<std::string>(journal.begin() + long(before), journal.end());
    }
    // Returned by value because the configuration it is read from is a temporary that is gone when
    // the call ends.
    CStr ActiveCacheDirectory() { return manager_->GetActiveConfiguration()->cacheDirectory.Get(); }
    static void WriteFile(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }
    static std::string ReadFile(const std::string& path) {
        // A file that cannot be opened reads as an empty text, so comparing with non-empty
        // contents also proves that the file exists.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declaration order matters at teardown: manager_ is destroyed before the mounts, sink, clock,
    // debug hooks and folders declared above it, which it may use until its end.
    TempSystemFolders folders_;
    DebugLines debug_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    RecordingSink sink_;
    std::shared_ptr<ScriptedMounts> mounts_ = std::make_shared<ScriptedMounts>();
    std::unique_ptr<RecordingDiskManager> manager_ = std::make_unique<RecordingDiskManager>(&sink_, clock_);
    std::vector<int> ids_;
    bool loginFails_ = false;
    int failing_ = -1;  // the disk whose Reconfigure throws
};

}  // namespace

TEST_F(SettingsApply, OnlyTheDownloadLimitRetunesTheLimiterAndTouchesNoDisk) {
    Start(2);
    const size_t mounts = mounts_->Journal().size();
    manager_->journal.Clear();
    const int changed = sink_.changed.load();
    Apply([](GlobalConfig& c) {
        c.downloadLimit.enableLimit.Set(true);
        c.downloadLimit.rateLimit.Set(64);
    });
    // The configured 64 becomes 64 * 1024 / 8 = 8192 in the limiter. The upload rate stays 0
    // because its limit was not enabled.
    EXPECT_EQ(manager_->GetRateLimiters().download.GetRate(), 64 * 1024 / 8);
    EXPECT_EQ(manager_->GetRateLimiters().upload.GetRate(), 0);
    EXPECT_EQ(MountsSince(mounts), (std::vector<std::string>{"reconfigure " + std::to_string(ids_[0]),
                                                             "reconfigure " + std::to_string(ids_[1])}));
    // Nothing stopped or started.
    EXPECT_EQ(manager_->journal.WithoutTicks(), (std::vector<std::string>{"reconfigure " + std::to_string(ids_[0]),
                                                                          "reconfigure " + std::to_string(ids_[1])}));
    // One change event for the whole Reconfigure, not one for each of the two disks.
    EXPECT_EQ(sink_.changed.load(), changed + 1);
}

// A setting the drive is mounted with remounts that disk alone, around its
// new settings; the other disk only takes its settings.
TEST_F(SettingsApply, EachDriveSettingRemountsOnlyItsDisk) {
    Start(2);
    struct Change {
        const char* name;
        std::function<void(GlobalConfig&, BucketConfig&)> apply;
        bool both;  // a global item: every disk remounts
    };
    // The rows build on each other, since a change stays active for the next row. Flipping the
    // current value, instead of setting a fixed one, guarantees that a boolean row really changes
    // something.
    const std::vector<Change> changes = {
        {"networkDrive", [](GlobalConfig&, BucketConfig& a) { a.networkDrive.Set(PlatformVersionLinux, "/mnt/a1"); },
         false},
        {"linuxAllowOthers", [](GlobalConfig&, BucketConfig& a) { a.linuxAllowOthers.Set(!a.linuxAllowOthers.Get()); },
         false},
        {"asyncOperations", [](GlobalConfig&, BucketConfig& a) { a.asyncOperations.Set(!a.asyncOperations.Get()); },
         false},
        {"localhostDriveMapping",
         [](GlobalConfig&, BucketConfig& a) { a.localhostDriveMapping.Set(!a.localhostDriveMapping.Get()); }, false},
        {"useFileSystemDriver",
         [](GlobalConfig& g, BucketConfig&) { g.useFileSystemDriver.Set(!g.useFileSystemDriver.Get()); }, true},
        {"useFileSystemNetworkRedirector",
         [](GlobalConfig& g, BucketConfig&) {
             g.useFileSystemNetworkRedirector.Set(!g.useFileSystemNetworkRedirector.Get());
         },
         true},
    };
    const std::string a = std::to_string(ids_[0]);
    const std::string b = std::to_string(ids_[1]);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const size_t before = mounts_->Journal().size();
        std::string mountA;
        Apply([&](GlobalConfig& c) {
            BucketConfig* first = c.GetBucketConfigByID(ids_[0]);
            change.apply(c, *first);
            // The mount text is read from the edited settings because the first row moves disk A
            // to "/mnt/a1", and it stays there for the rows after it.
            mountA = first->networkDrive.Get(PlatformVersionLinux).GetString();
        });
        std::vector<std::string> journal = MountsSince(before);
        std::vector<std::string> expected = {"unmount", "reconfigure " + a, "mount " + mountA};
        if (change.both) {
            // A global item gives six lines in strict order: disk A unmounts, takes its settings
            // and mounts again before disk B does the same.
            expected.insert(expected.end(), {"unmount", "reconfigure " + b, "mount /mnt/disk-1"});
        } else {
            // B takes its settings while A's mount job may still run.
            const auto second = std::find(journal.begin(), journal.end(), "reconfigure " + b);
            ASSERT_NE(second, journal.end());
            journal.erase(second);
        }
        EXPECT_EQ(journal, expected);
    }
}

TEST_F(SettingsApply, ADiskMissingFromTheNewListIsRemovedWithoutItsOwnEvent) {
    Start(2);
    const int changed = sink_.changed.load();
    Apply([&](GlobalConfig& c) {
        BucketConfig* second = c.GetBucketConfigByID(ids_[1]);
        // Remove only unlinks the disk from the list, so the test deletes it itself. The order
        // matters, as the list must not hold a pointer to a deleted object.
        c.buckets.Remove(second);
        delete second;
    });
    EXPECT_EQ(manager_->CountBucketManagers(), 1);
    EXPECT_EQ(sink_.changed.load(), changed + 1);
    const std::vector<std::string> journal = manager_->journal.WithoutTicks();
    EXPECT_EQ(journal.back(), "shutdown " + std::to_string(ids_[1]));
}

TEST_F(SettingsApply, ACacheDirectoryHoldingFilesIsRejectedAndTheOldKept) {
    Start(1);
    const std::string taken = folders_.Dir().Path() + "/taken/";
    WriteFile(taken + "someone-else.txt", "x");
    Apply([&](GlobalConfig& c) { c.cacheDirectory.Set(taken.c_str()); });
    EXPECT_EQ(ActiveCacheDirectory(), CacheDir().c_str());
    EXPECT_TRUE(
        debug_.Has("Rejecting new cache directory setting: '" + taken + "'.  Reverting to old: '" + CacheDir() + "'."));
    EXPECT_EQ(manager_->CountBucketManagers(), 1);  // restarted on the old tree
}

// Refused like a folder that holds files: the old one stays in use.
TEST_F(SettingsApply, UnusableCacheDirectoriesAreRejected) {
    Start(1);
    std::filesystem::create_directories(folders_.Dir().Path() + "/real");
    std::filesystem::create_directory_symlink(folders_.Dir().Path() + "/real", folders_.Dir().Path() + "/link");
    // Each entry breaks a different condition: empty, relative, no trailing slash, inside the
    // current cache tree, the folder that already contains that tree, and a path leading through a
    // symbolic link.
    const std::vector<std::string> rejected = {"",
                                               "relative/cache/",
                                               folders_.Dir().Path() + "/no-slash",
                                               CacheDir() + "inner/",
                                               folders_.Dir().Path() + "/",
                                               folders_.Dir().Path() + "/link/cache/"};
    for (const std::string& next : rejected) {
        SCOPED_TRACE(next);
        Apply([&](GlobalConfig& c) { c.cacheDirectory.Set(next.c_str()); });
        EXPECT_EQ(ActiveCacheDirectory(), CacheDir().c_str());
        EXPECT_TRUE(debug_.Has("Rejecting new cache directory setting: '" + next + "'"));
    }
    // The refusal must come before anything is created, so the folder inside the current tree does
    // not exist afterwards.
    EXPECT_FALSE(std::filesystem::exists(CacheDir() + "inner"));
}

TEST_F(SettingsApply, AnEmptyOrMissingCacheDirectoryReceivesTheTreeAndTheLogs) {
    Start(1);
    WriteFile(CacheDir() + "disk-0/queue/body-1", "queued change");
    WriteFile(CacheDir() + "disk-0/.hidden-file", "moves");
    // A hidden folder at the top of the cache tree is left behind, whereas the hidden file inside
    // disk-0 above moves with its disk. The two names cover both sides of that rule.
    WriteFile(CacheDir() + ".private/stays", "stays");
    const std::string empty = folders_.Dir().Path() + "/empty/";
    std::filesystem::create_directories(empty);
    for (const std::string& next : {empty, folders_.Dir().Path() + "/missing/deeper/"}) {
        SCOPED_TRACE(next);
        // The source is read anew in each round: the first moves from cache-a to the empty folder,
        // the second from there to the missing one, whose parent folders have to be created too.
        const std::string from = ActiveCacheDirectory().GetString();
        manager_->journal.Clear();
        Apply([&](GlobalConfig& c) { c.cacheDirectory.Set(next.c_str()); });
        EXPECT_EQ(ActiveCacheDirectory(), next.c_str());
        EXPECT_EQ(ReadFile(next + "disk-0/queue/body-1"), "queued change");
        EXPECT_EQ(ReadFile(next + "disk-0/.hidden-file"), "moves");
        EXPECT_FALSE(std::filesystem::exists(from + "disk-0/queue/body-1"));
        EXPECT_TRUE(std::filesystem::is_directory(from + "disk-0/queue"));  // emptied folders stay
        EXPECT_EQ(manager_->GetLogger().GetLogDirectory(), CStr((next + "logs/").c_str()));
        EXPECT_EQ(KelvorDiskManager::sqliteTempPath, CStr((next + "temp").c_str()));
        const std::vector<std::string> journal = manager_->journal.WithoutTicks();
        // Moving the tree restarts the disk once: it shuts down, the login is repeated, and it
        // starts again. Any additional start or reconfigure would change the count of three.
        ASSERT_EQ(journal.size(), 3u);
        EXPECT_EQ(journal[0], "shutdown " + std::to_string(ids_[0]));
        EXPECT_EQ(journal[1], "login first");
        EXPECT_EQ(journal[2], "start " + std::to_string(ids_[0]));
    }
    EXPECT_EQ(ReadFile(CacheDir() + ".private/stays"), "stays");
}

// The file seam whose hard links throw: a cache move that breaks off with an
// exception of another type than KDException.
class ThrowingLinks : public FileSystemCalls {
public:
    int Link(const char*, const char*) override { throw std::runtime_error("the link broke"); }
};

TEST_F(SettingsApply, ACacheMoveFailingWithAnotherExceptionKeepsTheOldTreeInUse) {
    Start(1);
    WriteFile(CacheDir() + "disk-0/queue/body-1", "queued change");
    const std::string next = folders_.Dir().Path() + "/elsewhere/";
    {
        ThrowingLinks links;
        // The seam ends with this block, before links is destroyed, so the checks below work with
        // the ordinary file calls again.
        ScopedFileSystemCalls seam(links);
        Apply([&](GlobalConfig& c) { c.cacheDirectory.Set(next.c_str()); });
    }
    EXPECT_EQ(ActiveCacheDirectory(), CacheDir().c_str());
    EXPECT_EQ(manager_->GetLogger().GetLogDirectory(), CStr((CacheDir() + "logs/").c_str()));
    EXPECT_EQ(ReadFile(CacheDir() + "disk-0/queue/body-1"), "queued change");
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_EQ(manager_->CountBucketManagers(), 1);  // restarted on the old tree
}

TEST_F(SettingsApply, ANewLoginRestartsEveryDiskAndAFailedLoginLeavesItConfigured) {
    Start(2);
    manager_->journal.Clear();
    Apply([](GlobalConfig& c) { c.loginAccount.userName.Set("bob@example.test"); });
    // Both disks are down before the single login, and both start after it in list order. A new
    // login is thus a full restart and not a "reconfigure" of running disks.
    const std::vector<std::string> restarted = {"shutdown " + std::to_string(ids_[0]),
                                                "shutdown " + std::to_string(ids_[1]), "login first",
                                                "start " + std::to_string(ids_[0]), "start " + std::to_string(ids_[1])};
    EXPECT_EQ(manager_->journal.WithoutTicks(), restarted);
    EXPECT_EQ(manager_->GetManagerState(), msStarted);

    loginFails_ = true;
    std::unique_ptr<GlobalConfig> next = manager_->GetActiveConfiguration();
    next->loginAccount.userName.Set("carol@example.test");
    EXPECT_EQ(ThrownBy([&] { manager_->Reconfigure(std::move(next)); }).code, xAccountLoginFailed);
    // The shutdown has already happened when the login fails, so no disk is running and the state
    // falls back to configured. A plain Startup with a working login brings both disks back.
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
    loginFails_ = false;
    manager_->Startup();
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_EQ(manager_->CountBucketManagers(), 2);
}

TEST_F(SettingsApply, ARestartFailingWithAnotherExceptionLeavesItConfiguredWithNothingRunning) {
    Start(2);
    // The second disk throws something other than a KDException while the restart is under way.
    // The count of 0 below shows that disk-0, which starts first, is not left running alone.
    manager_->foreignFailingNames = {"disk-1"};
    std::unique_ptr<GlobalConfig> next = manager_->GetActiveConfiguration();
    next->loginAccount.userName.Set("carol@example.test");
    EXPECT_THROW(manager_->Reconfigure(std::move(next)), std::runtime_error);
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
}

TEST_F(SettingsApply, AnUnconfiguredManagerRefusesAndKeepsBothConfigurations) {
    // Start is not called, so the manager has no settings. The new configuration is valid and
    // non-null, which leaves the state as the part of the asserted condition that fails.
    auto next = ConfigWithDisks(1);
    const CaughtKDException caught = ThrownBy([&] { manager_->Reconfigure(std::move(next)); });
    EXPECT_EQ(caught.code, xAssertFailed);
    EXPECT_EQ(caught.message, "globalConfig != NULL && managerState != msUnconfigured");
    EXPECT_FALSE(manager_->IsConfigured());
    EXPECT_EQ(manager_->GetManagerState(), msUnconfigured);
    EXPECT_EQ(sink_.changed.load(), 0);
}

TEST_F(SettingsApply, ANegativeLogDurationIsRefusedBeforeAnyChange) {
    Start(1);
    // A Reconfigure without edits is accepted, so the refusal below comes from the edited values.
    // The event count is taken afterwards because this call may raise one.
    Apply([](GlobalConfig&) {});
    const int changed = sink_.changed.load();
    std::unique_ptr<GlobalConfig> next = manager_->GetActiveConfiguration();
    next->logDuration.Set(-1);
    // A valid upload limit travels with the invalid duration. Its rate must remain 0 below, which
    // shows that the settings are checked as a whole before any of them take effect.
    next->uploadLimit.enableLimit.Set(true);
    next->uploadLimit.rateLimit.Set(8);
    EXPECT_EQ(ThrownBy([&] { manager_->Reconfigure(std::move(next)); }).code, xInvalidSettingsData);
    EXPECT_EQ(manager_->GetActiveConfiguration()->logDuration.value, 30);
    EXPECT_EQ(manager_->GetRateLimiters().upload.GetRate(), 0);
    EXPECT_EQ(sink_.changed.load(), changed);
}

// The second disk refuses its settings: the failure passes on, the disk
// after it still reads the replaced configuration, which stays alive until
// a complete Reconfigure moved everyone on.
TEST_F(SettingsApply, ADiskThatRefusesItsSettingsKeepsTheReplacedConfigurationAlive) {
    Start(3);
    // With the second of three failing, the first has already taken the new settings and the third
    // has not been reached, so both configurations are in use at once.
    failing_ = ids_[1];
    const int changed = sink_.changed.load();
    std::unique_ptr<GlobalConfig> next = manager_->GetActiveConfiguration();
    next->GetBucketConfigByID(ids_[1])->networkDrive.Set(PlatformVersionLinux, "/mnt/b1");
    EXPECT_EQ(ThrownBy([&] { manager_->Reconfigure(std::move(next)); }).code, xFailed);
    Drain();
    EXPECT_EQ(sink_.changed.load(), changed);
    EXPECT_GE(manager_->CountRetiredConfigs(), 1u);
    {
        KAutoMutex guard(&manager_->GetManagerLock());
        BucketManager* third = manager_->GetBucketByID(ids_[2]);
        EXPECT_EQ(third->GetBucketConfig()->bucketName.Get(), "disk-2");  // the replaced settings, still alive
        // Its drive path changed, so the disk was unmounted ahead of its new settings; the refusal
        // then came before the new mount, and the drive stays unmapped.
        EXPECT_FALSE(manager_->GetBucketByID(ids_[1])->IsDriveMapped());
    }
    // A tick does not free the replaced configuration while a disk still reads it, so the count
    // remains at least one.
    manager_->Think(1700000100);
    EXPECT_GE(manager_->CountRetiredConfigs(), 1u);
    failing_ = -1;
    Apply([](GlobalConfig& c) { c.logDuration.Set(31); });
    EXPECT_EQ(manager_->CountRetiredConfigs(), 0u);
    // Exactly one event since the start of the test: the failed Reconfigure raised none, and the
    // complete one raised its own.
    EXPECT_EQ(sink_.changed.load(), changed + 1);
}
