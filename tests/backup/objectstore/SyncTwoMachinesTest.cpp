// Two machines syncing one folder both ways through one online disk on the
// local object store: each its own settings file, cache folders and queue
// (two KDTestStacks on one bucket), runs alternating by a script. Every
// version a step writes must end on both sides, under its name or as a
// conflict copy; what a user deleted stays deleted; nothing is written
// outside the folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// The machine's queue, with a hook run before each read of a file (a user
// saving a file right as the run downloads it).
class HookedDisk : public KelvorDiskAPI {
public:
    explicit HookedDisk(KelvorDiskAPI& inner) : inner_(inner) {}
    std::function<void(const std::string&)> beforeRead;

    void CreateDirectory(const char* path, int logId) override { inner_.CreateDirectory(path, logId); }
    void ReadFile(const char* path, OnFileDataFunc onData, void* user, bool noTrack, bool noCache, int logId) override {
        if (beforeRead) beforeRead(path);
        inner_.ReadFile(path, onData, user, noTrack, noCache, logId);
    }
    void WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache, bool noTrack,
                   CStr* attributes, int64_t* sent, CStr* etag, int logId, BackupJobConfig* job) override {
        inner_.WriteFile(path, size, getData, user, noCache, noTrack, attributes, sent, etag, logId, job);
    }
    DirectoryEntry* GetDirectoryEntry(const char* path) override { return inner_.GetDirectoryEntry(path); }
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override {
        return inner_.GetDirectoryListing(path, found);
    }
    void SetFileAttributes(const char* path, CStr& attributes, int logId) override {
        inner_.SetFileAttributes(path, attributes, logId);
    }
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int logId) override {
        inner_.CopyMovePath(source, destination, overwrite, move, noCache, logId);
    }
    void Delete(const char* path, int logId, BackupJobConfig* job) override { inner_.Delete(path, logId, job); }
    void RunArchiveCleanup(int days) override { inner_.RunArchiveCleanup(days); }
    void RunConsistencyCheck() override { inner_.RunConsistencyCheck(); }
    CStr GetOperationReportXML() override { return inner_.GetOperationReportXML(); }
    OperationReport* GetOperationReport(OperationReport* report) override { return inner_.GetOperationReport(report); }
    bool QuickAccessCheck(int access) override { return inner_.QuickAccessCheck(access); }

private:
    KelvorDiskAPI& inner_;
};

// One machine: its stack on the shared bucket and its local folder.
struct Machine {
    Machine(const std::string& root, const std::string& bucket) : local(root + "/docs") {
        std::filesystem::create_directories(root);
        KDTestStack::Settings settings;
        settings.bucket = bucket;
        settings.cacheFolder = root + "/service";
        settings.mountPath = root + "/mnt";
        KDTestStack::WriteSettingsFile(root + "/settings.xml", settings);
        stack = std::make_unique<KDTestStack>(root + "/settings.xml", root + "/cache");
        format = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
        disk = std::make_unique<HookedDisk>(stack->Disk());
        manager = std::make_unique<SyncManager>(&owner, format, SyncManagerParts{});
        std::filesystem::create_directories(local);
    }
    ~Machine() { manager.reset(); }

    // One whole-folder run; the failure code, 0 when it ended normally. The
    // listings are read fresh, as after a change notice, and the queue is
    // drained and the changed folders flushed afterwards, so the other
    // machine sees every change.
    int Run(int direction = dsBothWays) {
        format->ExpireDirectoryCache();
        auto folder = std::make_shared<BackupDirectoryConfig>();
        folder->directoryName.Set(local.c_str());
        folder->basePath.Set("/docs/");
        folder->syncDirection.Set(static_cast<DirectionSetting>(direction));
        QueuedSyncOperation operation(folder, format, nullptr, false, KDClock::System());
        int code = 0;
        try {
            SyncJob job(operation, *manager, *disk, &owner.Global(), nullptr, 2);
            job.Run();
        } catch (const KDException& e) {
            code = e.code;
        }
        EXPECT_TRUE(stack->Drain());
        // The changed folders are written back for the other machine, as the cache's flush interval would.
        format->ExpireDirectoryCache();
        return code;
    }
    void Write(const std::string& path, const std::string& data, int64_t modified) {
        const std::string full = local + "/" + path;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary | std::ios::trunc) << data;
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::string Read(const std::string& path) const {
        std::ifstream in(local + "/" + path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Has(const std::string& path) const {
        return std::filesystem::exists(std::filesystem::symlink_status(local + "/" + path));
    }
    // Every regular file below the folder but the database: path -> content.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (auto it = std::filesystem::recursive_directory_iterator(local); it != decltype(it)(); ++it) {
            if (it->is_symlink()) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            const std::string relative = it->path().string().substr(local.size() + 1);
            if (relative.rfind(".sync.db", 0) == 0) continue;
            files[relative] = Read(relative);
        }
        return files;
    }

    std::string local;
    SyncTestBucket owner{1};
    std::unique_ptr<KDTestStack> stack;
    KelvorDiskBase* format = nullptr;
    std::unique_ptr<HookedDisk> disk;
    std::unique_ptr<SyncManager> manager;
};

// The contents of a file and its conflict copies on one machine.
std::multiset<std::string> Versions(const Machine& machine, const std::string& stem, const std::string& extension) {
    std::multiset<std::string> versions;
    for (const auto& [path, data] : machine.Files()) {
        if (path == stem + extension || path.rfind(stem + " - Conflict ", 0) == 0) versions.insert(data);
    }
    return versions;
}

class SyncTwoMachinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (the runs give files the folder's owner)";
        try {
            bucket_ = KDTestStackBucket::Advanced();
            a_ = std::make_unique<Machine>(temp_.Path() + "/a", bucket_->Name());
            b_ = std::make_unique<Machine>(temp_.Path() + "/b", bucket_->Name());
        } catch (const KDException& e) {
            FAIL() << "stack: " << e.code << " " << e.message.GetString();
        } catch (const std::exception& e) {
            FAIL() << "stack: " << e.what();
        }
    }
    void TearDown() override {
        b_.reset();
        a_.reset();
    }
    // Both machines run until neither has anything left to move (a conflict
    // copy made in one round is uploaded in the next and fetched in the third).
    void Settle() {
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(a_->Run(), 0);
            ASSERT_EQ(b_->Run(), 0);
        }
    }
    int64_t RemoteFileCount(Machine& machine, const std::string& path) {
        machine.format->ExpireDirectoryCache();
        bool found = false;
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(
            machine.stack->FormatDisk().GetDirectoryListing(path.c_str(), &found), DeleteDirectoryList);
        int64_t count = 0;
        for (DirectoryEntry* entry : listing->Walk()) count += entry->isDirectory ? 0 : 1;
        return count;
    }

    KDTestTempDir temp_;
    std::unique_ptr<KDTestStackBucket> bucket_;
    std::unique_ptr<Machine> a_, b_;
    int64_t time_ = 1'600'000'000;
    int64_t Later() { return time_ += 100; }
};

TEST_F(SyncTwoMachinesTest, AScriptOfRunsOnTwoMachinesLosesNoVersion) {
    // Create and sync across.
    for (const char* path :
         {"x.txt", "sub/y.txt", "gone/z.txt", "gone/w.txt", "del.txt", "cf.txt", "race.txt", "same.txt"})
        a_->Write(path, std::string("first ") + path, time_);
    ASSERT_EQ(a_->Run(), 0);
    ASSERT_EQ(b_->Run(), 0);
    EXPECT_EQ(b_->Files(), a_->Files());
    EXPECT_EQ(b_->Read("sub/y.txt"), "first sub/y.txt");

    // Edits on both sides: the conflict keeps both.
    a_->Write("x.txt", "x by a", Later());
    b_->Write("x.txt", "x by b, longer", Later());
    // A delete on one side against an edit on the other: the edit survives.
    std::filesystem::remove(a_->local + "/del.txt");
    b_->Write("del.txt", "del edited by b", Later());
    // A folder deleted on one side while the other adds a file inside it.
    std::filesystem::remove_all(a_->local + "/gone");
    b_->Write("gone/new.txt", "new inside gone", Later());
    ASSERT_EQ(a_->Run(), 0);
    ASSERT_EQ(b_->Run(), 0);
    Settle();
    for (const Machine* machine : {a_.get(), b_.get()}) {
        EXPECT_EQ(Versions(*machine, "x", ".txt"), (std::multiset<std::string>{"x by a", "x by b, longer"}));
        EXPECT_EQ(machine->Read("del.txt"), "del edited by b");
        EXPECT_EQ(machine->Read("gone/new.txt"), "new inside gone");
        EXPECT_FALSE(machine->Has("gone/z.txt"));
    }

    // A conflict whose rename fails: the local file survives, the next run settles it.
    a_->Write("cf.txt", "cf by a", Later());
    b_->Write("cf.txt", "cf by b", Later());
    ASSERT_EQ(a_->Run(), 0);
    {
        FaultInjectingFileSystem failing(b_->local);
        failing.FailNth(FileCall::kRename, 1, EACCES, FaultInjectingFileSystem::kAlways);
        ScopedFileSystemCalls installed(failing);
        ASSERT_EQ(b_->Run(), 0);
        EXPECT_EQ(b_->Read("cf.txt"), "cf by b");
    }
    Settle();
    for (const Machine* machine : {a_.get(), b_.get()})
        EXPECT_EQ(Versions(*machine, "cf", ".txt"), (std::multiset<std::string>{"cf by a", "cf by b"}));

    // An edit between planning and acting survives and is synced by the next run.
    a_->Write("race.txt", "race by a", Later());
    ASSERT_EQ(a_->Run(), 0);
    const int64_t raceTime = Later();
    b_->disk->beforeRead = [&](const std::string& path) {
        if (path == "/docs/race.txt") b_->Write("race.txt", "race by b while downloading", raceTime);
    };
    ASSERT_EQ(b_->Run(), 0);
    b_->disk->beforeRead = nullptr;
    EXPECT_EQ(b_->Read("race.txt"), "race by b while downloading");
    Settle();
    for (const Machine* machine : {a_.get(), b_.get()})
        EXPECT_EQ(Versions(*machine, "race", ".txt"),
                  (std::multiset<std::string>{"race by a", "race by b while downloading"}));

    // An edit that keeps the time but changes the size.
    a_->Write("same.txt", "first same.txt, and more", 1'600'000'000);
    Settle();
    EXPECT_EQ(b_->Read("same.txt"), "first same.txt, and more");

    // The root of a machine that leads (direction 1) is unmounted: an empty mount point deletes nothing.
    const int64_t before = RemoteFileCount(*a_, "/docs");
    std::filesystem::rename(a_->local, a_->local + ".away");
    std::filesystem::create_directories(a_->local);
    EXPECT_EQ(a_->Run(dsLocalToOnline), xDriveNotFound);
    EXPECT_EQ(RemoteFileCount(*a_, "/docs"), before);
    std::filesystem::remove_all(a_->local);
    std::filesystem::rename(a_->local + ".away", a_->local);

    // A local link to a folder outside: nothing is written through it.
    KDTestTempDir outside;
    std::filesystem::create_directory_symlink(outside.Path(), a_->local + "/out");
    b_->Write("out/planted.txt", "planted", Later());
    Settle();
    EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
    EXPECT_TRUE(std::filesystem::is_symlink(a_->local + "/out"));

    // A remote entry named ".." written into the bucket directly reaches no local folder.
    try {
        const std::string data = "escape";
        size_t offset = 0;
        struct Source {
            const std::string* data;
            size_t* offset;
        } source{&data, &offset};
        a_->stack->FormatDisk().WriteFile(
            "/docs/sub/..", static_cast<int64_t>(data.size()),
            [](char* buffer, int* length, int maximum, void* user) {
                auto* from = static_cast<Source*>(user);
                const size_t n = std::min(static_cast<size_t>(maximum), from->data->size() - *from->offset);
                std::memcpy(buffer, from->data->data() + *from->offset, n);
                *from->offset += n;
                *length = static_cast<int>(n);
                return n > 0;
            },
            &source, true, false, nullptr, nullptr, nullptr, 0, nullptr);
    } catch (const KDException& e) {
        GTEST_LOG_(INFO) << "the disk refused the name \"..\" itself (" << e.code << ")";
    }
    Settle();
    EXPECT_FALSE(std::filesystem::exists(temp_.Path() + "/a/escape"));
    EXPECT_TRUE(std::filesystem::is_directory(a_->local + "/sub"));
    EXPECT_EQ(a_->Read("sub/y.txt"), "first sub/y.txt");

    // Both sides end equal, the link's folder aside.
    auto filesA = a_->Files();
    auto filesB = b_->Files();
    filesB.erase("out/planted.txt");
    EXPECT_EQ(filesA, filesB);
}

}  // namespace
