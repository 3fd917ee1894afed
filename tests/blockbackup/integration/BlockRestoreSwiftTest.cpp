// Block restores as root on the advanced disk of the real stack against the
// local object store: a backed-up tree (block-limit sizes, random and text
// data, hard links, a FIFO, a device node, a symbolic link, names with
// "?*<|:" and a newline) comes back with the same manifest, each of two runs
// restores its own tree, option 4 keeps a local file, the reporting stand-in
// receives the restore's events; a flipped byte and a deleted chunk fail only
// the entries that need them.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/RestoreFileList.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "network/BackupUtil.h"
#include "network/HTTPCallbacks.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/blockbackup/RestoreTreeSupport.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/blockbackup/integration/BackupRunSwiftFixture.h"
#include "tests/support/KDTestCrashChild.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

struct Upload {
    const std::string* data;
    size_t sent = 0;
};
bool Deliver(char* buffer, int* length, int maximum, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const size_t n = std::min(static_cast<size_t>(maximum), upload->data->size() - upload->sent);
    std::memcpy(buffer, upload->data->data() + upload->sent, n);
    upload->sent += n;
    *length = static_cast<int>(n);
    return true;
}

class BlockRestoreSwiftTest : public BackupRunSwiftFixture {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    BlockRestoreSwiftTest() : BackupRunSwiftFixture("kd-restores", "Swift restore", "swift-restore-job") {}
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "block_restore_it needs root: it restores owners and device nodes";
        peer = std::make_unique<KDTestPeer>("backupreports");
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::ReportEvents, peer->Host());
        logger.SetLogDirectory((folder.Path() + "/logs").c_str());
        disk->SetKelvorLogger(&logger);
        vault = std::make_unique<BlockBackupManager>();
        vault->OpenBackup(disk, kVault, obmCreate);
        ASSERT_EQ(WaitForVaultOpen(*vault, std::chrono::seconds(60)), 100);
    }
    void TearDown() override {
        if (vault) vault->Shutdown();
        vault.reset();
        if (disk) disk->SetKelvorLogger(nullptr);
        LoopbackEndpoints::ResetAll();
    }

    std::string Target(const std::string& name) const { return folder.Path() + "/" + name; }
    // The vault shut down and the stack gone: another takes its settings.
    void CloseStack() {
        vault->Shutdown();
        vault.reset();
        disk->SetKelvorLogger(nullptr);
        disk = nullptr;
        stack.reset();
    }
    int Run() {
        auto op = BackupRunSwiftFixture::Run(*vault);
        EXPECT_EQ(op->errorCount, 0);
        return op->backupId;
    }
    std::unique_ptr<BackupOperationRestore> Restore(int backupId, const std::string& remote, const std::string& local,
                                                    bool isDir, int options = 0) {
        auto list = std::make_unique<RestoreFileList>();
        list->AddRestoreFile(remote.c_str(), local.c_str(), isDir, false, backupId, true, 0, nullptr, false);
        list->restoreOptions = options;
        auto op = std::make_unique<BackupOperationRestore>(std::move(list), KDClock::System());
        vault->ExecuteRestore(*op);
        return op;
    }
    std::string Summary() {
        logger.FlushLogs();
        const std::string text = ReadFile(folder.Path() + "/logs/backuplog.csv");
        const size_t end = text.find_last_not_of('\n');
        const size_t start = text.rfind('\n', end);
        return text.substr(start == std::string::npos ? 0 : start + 1);
    }
    size_t CachedChunks() {
        size_t count = 0;
        if (DIR* d = opendir(CacheDirectory().c_str())) {
            while (dirent* entry = readdir(d)) {
                const std::string name = entry->d_name;
                if (name.size() > 6 && name.compare(name.size() - 6, 6, ".chunk") == 0) ++count;
            }
            closedir(d);
        }
        return count;
    }
    // The last block of a stored file (data of its own, never the metadata
    // head files share): chunk id and offset.
    std::pair<int64_t, int64_t> LastBlockOf(const std::string& name) {
        const std::string row = DatabaseRows(vault->Database(),
                                             "select b.chunkid || ' ' || b.chunkoffset from files f join fileblocks fb "
                                             "on fb.fileid = f.fileid join blocks b on b.blockid = fb.blockid where "
                                             "f.filename = '" +
                                                 name + "' order by fb.idx desc limit 1");
        const size_t blank = row.find(' ');
        return {std::stoll(row.substr(0, blank)), std::stoll(row.substr(blank + 1))};
    }

    std::unique_ptr<KDTestPeer> peer;
    KelvorLogger logger{30, KDClock::System()};
    std::unique_ptr<BlockBackupManager> vault;
};

TEST_F(BlockRestoreSwiftTest, EachRunRestoresItsOwnTreeByteForByte) {
    for (size_t size : {0, 50, 99, 100, 14843, 90406, 90407})
        WriteFile(Source() + "/f" + std::to_string(size), RandomBytes(size, size));
    WriteFile(Source() + "/random.bin", RandomBytes(1, 3 << 20));
    std::string text;
    for (int line = 0; text.size() < (3u << 20); ++line) text += "text line " + std::to_string(line) + "\n";
    WriteFile(Source() + "/text.txt", text);
    WriteFile(Source() + "/picture.jpg", RandomBytes(2, 2 << 20));
    for (const char* name : {"a?", "a*", "a<b", "a|b", "a:b", "new\nline"}) WriteFile(Source() + "/" + name, name);
    mkdir((Source() + "/sub").c_str(), 0751);
    WriteFile(Source() + "/sub/inner", RandomBytes(3, 120000));
    ASSERT_EQ(link((Source() + "/f14843").c_str(), (Source() + "/sub/hard").c_str()), 0);
    ASSERT_EQ(symlink("../f50", (Source() + "/sub/link").c_str()), 0);
    ASSERT_EQ(mkfifo((Source() + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mknod((Source() + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(chown((Source() + "/f100").c_str(), 1234, 5678), 0);
    SettleTimes(Source());
    const std::string first = TreeManifest(Source());
    const int firstRun = Run();
    ASSERT_EQ(firstRun, 1);

    WriteFile(Source() + "/f100", "edited after the first run");
    WriteFile(Source() + "/added", "only in the second run");
    ASSERT_EQ(unlink((Source() + "/f99").c_str()), 0);
    SettleTimes(Source());
    const std::string second = TreeManifest(Source());
    const int secondRun = Run();  // a validation of the vault may take the id between
    ASSERT_GT(secondRun, firstRun);

    auto restoreFirst = Restore(firstRun, Source(), Target("first"), true);
    EXPECT_EQ(restoreFirst->errorCount, 0);
    EXPECT_EQ(TreeManifest(Target("first")), first);
    EXPECT_NE(Summary().find("RESTORE COMPLETE"), std::string::npos) << Summary();
    EXPECT_EQ(Summary().find("WITH ERRORS"), std::string::npos) << Summary();
    auto restoreSecond = Restore(secondRun, Source(), Target("second"), true);
    EXPECT_EQ(restoreSecond->errorCount, 0);
    EXPECT_EQ(TreeManifest(Target("second")), second);
    struct stat one {
    }, two{};
    ASSERT_EQ(lstat((Target("second") + "/f14843").c_str(), &one), 0);
    ASSERT_EQ(lstat((Target("second") + "/sub/hard").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino);
    EXPECT_EQ(CachedChunks(), 0u);

    const KDTestJson events = peer->Control("GET", "/events");
    std::vector<std::string> restoreEvents;
    for (size_t i = 0; i < events.Size(); ++i)
        if (events[i]["tag"].AsString() == "restore") restoreEvents.push_back(events[i]["message"].AsString());
    EXPECT_EQ(restoreEvents, (std::vector<std::string>{"started", "success", "started", "success"}));
}

TEST_F(BlockRestoreSwiftTest, OptionFourKeepsALocalFileAndBadChunksFailOnlyTheirEntries) {
    // Two runs, so the two damaged files lie in chunks of their own.
    WriteFile(Source() + "/flipped", RandomBytes(4, 200000));
    WriteFile(Source() + "/kept", "kept text");
    const int firstRun = Run();
    ASSERT_EQ(firstRun, 1);
    WriteFile(Source() + "/deleted", RandomBytes(5, 300000));
    const int secondRun = Run();  // a validation of the vault may take the id between
    ASSERT_GT(secondRun, firstRun);

    mkdir(Target("local").c_str(), 0700);
    WriteFile(Target("local") + "/kept", "local text");
    Restore(firstRun, Source() + "/kept", Target("local") + "/kept", false, bfoNoOverwrite);
    EXPECT_EQ(ReadFile(Target("local") + "/kept"), "local text");
    Restore(firstRun, Source() + "/kept", Target("local") + "/kept", false);
    EXPECT_EQ(ReadFile(Target("local") + "/kept"), "kept text");

    const auto [flippedChunk, flippedOffset] = LastBlockOf("flipped");
    const auto [deletedChunk, deletedOffset] = LastBlockOf("deleted");
    ASSERT_NE(flippedChunk, deletedChunk);
    std::string body;
    disk->ReadChunkFile(kVault, flippedChunk, CollectDownload, &body, 0);
    body[static_cast<size_t>(flippedOffset) + 1] ^= 0x01;  // the first payload byte
    Upload upload{&body};
    disk->WriteChunkFile(kVault, flippedChunk, static_cast<int64_t>(body.size()), Deliver, &upload, 0);
    disk->DeleteChunkFile(kVault, deletedChunk, 0);

    auto op = Restore(secondRun, Source(), Target("damaged"), true);
    EXPECT_EQ(op->errorCount, 2);
    EXPECT_EQ(ReadFile(Target("damaged") + "/kept"), "kept text");
    EXPECT_FALSE(FileExistsAt(Target("damaged") + "/flipped"));
    EXPECT_FALSE(FileExistsAt(Target("damaged") + "/deleted"));
    EXPECT_NE(Summary().find("RESTORE COMPLETE WITH ERRORS"), std::string::npos) << Summary();
    EXPECT_EQ(CachedChunks(), 0u);
}

// A restore over older local files killed just before and just after a
// rename, on the worker alone and with writers: every target holds its old
// content or its new content, whole, and as many the new one as renames were
// done; a restore run to its end puts every file in place.
TEST_F(BlockRestoreSwiftTest, RestoreKilledAroundARenameLeavesEachTargetOldOrNewAndWhole) {
    constexpr int kFiles = 12;
    std::vector<std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        contents.push_back(RandomBytes(600 + i, 20000 + 7000 * i));
        WriteFile(Source() + "/f" + std::to_string(i), contents.back());
    }
    ASSERT_EQ(Run(), 1);
    // The children run the stack alone on the same settings and cache.
    CloseStack();
    const auto restore = [&](const std::string& target, int writers, const std::string& point) {
        std::map<std::string, std::string> environment;
        if (!point.empty()) environment["KD_CRASH_POINT"] = point;
        return RunCrashChild({KD_RESTORE_CRASH_CHILD, SettingsFile(), folder.Path() + "/child", Source(), kVault,
                              target, std::to_string(writers)},
                             environment);
    };
    const struct {
        const char* point;
        int passes;   // of the point before the kill
        int writers;  // 0: the worker alone
        int renamed;  // targets that hold the new content then
    } cases[] = {
        {"blockrestore.before-rename", 0, 6, 0}, {"blockrestore.before-rename", 5, 6, 5},
        {"blockrestore.renamed", 0, 6, 1},       {"blockrestore.renamed", 8, 6, 9},
        {"blockrestore.before-rename", 3, 0, 3}, {"blockrestore.renamed", 6, 0, 7},
    };
    int run = 0;
    for (const auto& c : cases) {
        const std::string point = std::string(c.point) + ":" + std::to_string(c.passes);
        SCOPED_TRACE(point + " with " + std::to_string(c.writers) + " writers");
        const std::string target = Target("crash" + std::to_string(++run));
        mkdir(target.c_str(), 0700);
        for (int i = 0; i < kFiles; ++i) WriteFile(target + "/f" + std::to_string(i), "old " + std::to_string(i));
        const CrashChildResult child = restore(target, c.writers, point);
        EXPECT_FALSE(child.done) << "the point was never reached";
        ASSERT_EQ(child.status, 128 + SIGKILL) << child.output;
        int renewed = 0;
        for (int i = 0; i < kFiles; ++i) {
            const std::string now = ReadFile(target + "/f" + std::to_string(i));
            if (now == contents[i])
                ++renewed;
            else
                EXPECT_EQ(now, "old " + std::to_string(i)) << "f" << i << " is neither old nor new, whole";
        }
        EXPECT_EQ(renewed, c.renamed);
    }
    const CrashChildResult whole = restore(Target("crash1"), RestoreWriters::kThreads, "");
    ASSERT_TRUE(whole.done) << whole.output;
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(Target("crash1") + "/f" + std::to_string(i)), contents[i]);
}

// A file in many chunks restored with the chunk cache and the target on one
// file system that holds the file once with a few chunks beside it, but not
// twice: written as its chunks come, it fits and comes back byte for byte.
TEST_F(BlockRestoreSwiftTest, FileBiggerThanHalfTheFreeSpaceIsRestoredWhole) {
    const std::string content = RandomBytes(700, 16 << 20);
    WriteFile(Source() + "/big.bin", content);
    vault->Chunks().SetTargetChunkSize(30000, 40000, 60000);  // hundreds of chunks
    ASSERT_EQ(Run(), 1);
    CloseStack();
    // The service's cache (the vault's database and chunk cache) and the
    // target on 24 MiB.
    const std::string capped = folder.Path() + "/capped";
    ASSERT_EQ(mkdir(capped.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", capped.c_str(), "tmpfs", 0, "size=24m,mode=0700"), 0) << strerror(errno);
    ScopedMount unmount(capped);
    // The same settings (the vault's owner) with the cache moved there.
    std::string settings = ReadFile(SettingsFile());
    const std::string service = folder.Path() + "/service/";
    const size_t at = settings.find(service);
    ASSERT_NE(at, std::string::npos) << settings;
    settings.replace(at, service.size(), capped + "/service/");
    const std::string settingsFile = folder.Path() + "/capped-settings.xml";
    WriteFile(settingsFile, settings);
    ASSERT_EQ(chmod(settingsFile.c_str(), 0600), 0);
    stack = std::make_unique<KDTestStack>(settingsFile, folder.Path() + "/capped-temp");
    disk = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
    ASSERT_TRUE(disk);
    ASSERT_EQ(CacheDirectory().rfind(capped, 0), 0u) << CacheDirectory();
    mkdir(CacheDirectory().c_str(), 0700);
    vault = std::make_unique<BlockBackupManager>();
    vault->OpenBackup(disk, kVault, obmOpen);
    ASSERT_EQ(WaitForVaultOpen(*vault, std::chrono::seconds(60)), 100);
    vault->SetRestoreChunkLimits(RestoreChunkLimits{8, 4, 16});

    auto op = Restore(1, Source(), capped + "/restored", true);
    EXPECT_EQ(op->errorCount, 0);
    EXPECT_TRUE(ReadFile(capped + "/restored/big.bin") == content) << "the restored file differs";
    EXPECT_EQ(CachedChunks(), 0u);
}

}  // namespace
