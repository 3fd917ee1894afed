// Block backup runs on the advanced disk of the real stack against the local
// object store: a first run over files of the sizes around the block limits,
// random and text data, a ".jpg", hard links, a FIFO and (as root) a device
// node; its database version read back with gunzip and sqlite3, every
// stream read back through the chunk manager, the vault's invariants with
// the store; then a run with nothing changed. As root: a 50-byte file on
// loop-mounted ext4 images with and without ACLs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "network/HTTPCallbacks.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/blockbackup/VaultInvariants.h"
#include "tests/blockbackup/VaultOpenWait.h"
#include "tests/blockbackup/VaultStore.h"
#include "tests/blockbackup/integration/BackupRunSwiftFixture.h"
#include "tests/support/KDTestCrashChild.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

int OpenResult(BlockBackupManager& vault) { return WaitForVaultOpen(vault, std::chrono::seconds(60)); }

class BackupRunSwiftTest : public BackupRunSwiftFixture {
protected:
    // The stored version, unpacked with gunzip into a file of its own.
    std::string UnpackedVersion(int backupId) {
        std::string packed;
        disk->ReadBackupDatabase(kVault, backupId, bdtDatabase, CollectDownload, &packed, 0);
        const std::string gz = folder.Path() + "/version.gz";
        WriteFile(gz, packed);
        EXPECT_EQ(KDTestProcess::Run({"gunzip", "-f", gz}).exitCode, 0);
        return folder.Path() + "/version";
    }
};

TEST_F(BackupRunSwiftTest, RunsStoreEveryEntryAndASecondRunAddsNothing) {
    std::map<std::string, std::string> files;
    for (size_t size : {0, 50, 99, 100, 14843, 90406, 90407})
        files["f" + std::to_string(size)] = RandomBytes(size, size);
    files["random.bin"] = RandomBytes(1, 3 << 20);
    std::string text;
    for (int line = 0; text.size() < (3u << 20); ++line) text += "text line " + std::to_string(line) + "\n";
    files["text.txt"] = text;
    files["picture.jpg"] = RandomBytes(2, 2 << 20);
    for (const auto& [name, content] : files) WriteFile(Source() + "/" + name, content);
    ASSERT_EQ(link((Source() + "/f100").c_str(), (Source() + "/hard1").c_str()), 0);
    ASSERT_EQ(link((Source() + "/f100").c_str(), (Source() + "/hard2").c_str()), 0);
    files["hard1"] = files["hard2"] = files["f100"];
    ASSERT_EQ(mkfifo((Source() + "/fifo").c_str(), 0600), 0);
    int entries = static_cast<int>(files.size()) + 1;
    if (mknod((Source() + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        ++entries;
    else
        std::fprintf(stderr, "device node case skipped: mknod needs root (%d)\n", errno);

    auto vault = std::make_unique<BlockBackupManager>();
    vault->OpenBackup(disk, kVault, obmCreate);
    ASSERT_EQ(OpenResult(*vault), 100);
    auto first = Run(*vault);
    ASSERT_EQ(first->errorCount, 0);
    ASSERT_EQ(first->backupId, 1);
    EXPECT_EQ(first->updatedFileCount, entries);
    vault->VerifyBackupDatabaseUploaded(1);

    const std::string version = UnpackedVersion(1);
    EXPECT_EQ(Sqlite3(version, "select count(*) from files;"), std::to_string(entries) + "\n");
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        ActiveFile file;
        ASSERT_TRUE(vault->Database().GetFileInfoForPathAndFile(1, Source().c_str(), name.c_str(), file));
        std::string stream(file.inlineData.GetString(), file.inlineData.GetLength());
        FileReassemblyList blocks;
        vault->Database().GetReassemblyInfoForFileID(file.fileId, blocks);
        std::vector<size_t> lengths;
        for (const FileReassemblyInfo* block : blocks.Walk()) {
            vault->Chunks().EnsureDownloadedChunk(block->chunkID);
            const CStr plain = vault->Chunks().ReadBlockData(block->chunkID, block->chunkOffset, block->size);
            stream.append(plain.GetString(), plain.GetLength());
            lengths.push_back(plain.GetLength());
        }
        EXPECT_EQ(stream.substr(static_cast<size_t>(file.dataOffset)), content);
        if (name == "f50") {
            if (file.dataOffset == 0) {
                EXPECT_TRUE(lengths.empty());
            } else {
                // An ACL record: the forced cut gives two blocks.
                ASSERT_EQ(lengths.size(), 2u);
                EXPECT_EQ(static_cast<int64_t>(lengths[0]), file.dataOffset);
            }
        }
    }
    vault->Chunks().CleanAllDownloadedChunks();
    const std::map<int64_t, int64_t> lengths = ChunkObjectLengths(*disk, kVault);
    VaultInvariantOptions options;
    options.store = &lengths;
    EXPECT_EQ(CheckVaultInvariants(QueryOf(vault->Database()), options), std::vector<std::string>{});

    const size_t chunks = Chunks();
    auto second = Run(*vault);
    EXPECT_EQ(second->errorCount, 0);
    // The next id: the vault's first validation, run before it, took 2.
    EXPECT_EQ(second->backupId, 3);
    EXPECT_EQ(second->updatedFileCount, 0);
    EXPECT_EQ(Chunks(), chunks);
    vault->VerifyBackupDatabaseUploaded(3);
}

TEST_F(BackupRunSwiftTest, RunKilledDuringFileBackupIsRolledBackAtTheNextOpen) {
    for (int i = 0; i < 4; ++i) WriteFile(Source() + "/file" + std::to_string(i), RandomBytes(i + 10, 30000));
    const std::string settingsFile = folder.Path() + "/settings.xml";
    const std::string database =
        std::string(disk->GetRunningConfiguration()->GetBucketCacheDirectory().GetString()) + kVault + "-backup.db";
    // The child runs the stack alone on the same settings and cache.
    disk = nullptr;
    stack.reset();
    {
        // The first durable commit of versions kills the child: the last
        // one, after the uploads, unless the clock made an earlier one due.
        const CrashChildResult child =
            RunCrashChild({KD_BACKUP_CRASH_CHILD, settingsFile, folder.Path() + "/child", Source(), kVault},
                          {{"KD_CRASH_POINT", "blockbackup.files-committed"}});
        EXPECT_FALSE(child.done) << "the point was never reached";
        ASSERT_EQ(child.status, 128 + SIGKILL) << child.output;
    }
    EXPECT_EQ(Sqlite3(database, "select backupid, state from backups;"), "1|0\n");
    const int committed = std::stoi(Sqlite3(database, "select count(*) from files;"));
    EXPECT_GE(committed, 1);
    EXPECT_LE(committed, 4);

    stack = std::make_unique<KDTestStack>(settingsFile, folder.Path() + "/cache");
    disk = dynamic_cast<KelvorDiskBase*>(&stack->FormatDisk());
    auto vault = std::make_unique<BlockBackupManager>();
    vault->OpenBackup(disk, kVault, obmOpen);
    ASSERT_EQ(OpenResult(*vault), 100);
    EXPECT_EQ(DatabaseRows(vault->Database(), "select backupid, state from backups"), "1|2\n");
    EXPECT_EQ(DatabaseRows(vault->Database(), "select count(*) from files"), "0\n");
    // The next run stores everything.
    auto run = Run(*vault);
    EXPECT_EQ(run->errorCount, 0);
    EXPECT_EQ(run->updatedFileCount, 4);
    EXPECT_EQ(DatabaseRows(vault->Database(), "select count(*) from files where lastbackupid = 2000000000"), "4\n");
}

// Where the file system keeps ACLs, every entry carries an ACL record, and the
// forced cut before the data gives a 50-byte file two blocks; without ACLs
// its whole stream is the 50 bytes, stored inline.
TEST_F(BackupRunSwiftTest, FiftyByteFileOnExt4IsTwoBlocksWithAclsAndInlineWithout) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: loop-mounted ext4 images";
    if (KDTestProcess::Run({"sh", "-c", "command -v mkfs.ext4"}).exitCode != 0)
        GTEST_SKIP() << "mkfs.ext4 is not installed (e2fsprogs)";
    struct Case {
        std::string option;  // the mount option
        bool acl;            // entries carry an ACL record
    };
    const std::string content = RandomBytes(50, 50);
    std::vector<std::unique_ptr<ScopedMount>> mounts;
    std::vector<std::pair<Case, std::string>> mounted;  // each case with its source folder
    for (const Case& c : {Case{"acl", true}, Case{"noacl", false}}) {
        const std::string image = folder.File(c.option + ".img");
        WriteFile(image, "");
        ASSERT_EQ(truncate(image.c_str(), off_t{16} << 20), 0);
        const KDTestProcess::Result made = KDTestProcess::Run({"mkfs.ext4", "-q", "-F", image});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const std::string point = folder.File(c.option + "-mnt");
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
        const KDTestProcess::Result mounting = KDTestProcess::Run({"mount", "-o", "loop," + c.option, image, point});
        if (mounting.exitCode != 0) {
            std::fprintf(stderr, "%s case skipped: ext4 with the mount option %s cannot be mounted here: %s\n",
                         c.option.c_str(), c.option.c_str(), mounting.output.c_str());
            continue;
        }
        mounts.push_back(std::make_unique<ScopedMount>(point));
        const std::string source = point + "/src";
        ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
        WriteFile(source + "/f50", content);
        mounted.emplace_back(c, source);
    }
    if (mounted.empty()) GTEST_SKIP() << "no ext4 image could be mounted (loop devices?)";
    std::vector<std::string> folders;
    for (const auto& [c, source] : mounted) folders.push_back(source);

    auto vault = OpenedVault();
    auto run = Run(*vault, Job(folders));
    ASSERT_EQ(run->errorCount, 0);
    for (const auto& [c, source] : mounted) {
        SCOPED_TRACE(c.option);
        ActiveFile file;
        ASSERT_TRUE(vault->Database().GetFileInfoForPathAndFile(run->backupId, source.c_str(), "f50", file));
        std::vector<size_t> lengths;
        const std::string stream = StoredStream(*vault, file, &lengths);
        EXPECT_EQ(stream.substr(static_cast<size_t>(file.dataOffset)), content);
        if (c.acl) {
            EXPECT_GT(file.dataOffset, 0);
            EXPECT_TRUE(file.inlineData.IsEmpty());
            ASSERT_EQ(lengths.size(), 2u);
            EXPECT_EQ(static_cast<int64_t>(lengths[0]), file.dataOffset);
            EXPECT_EQ(lengths[1], content.size());
        } else {
            EXPECT_EQ(file.dataOffset, 0);
            EXPECT_TRUE(lengths.empty());
            EXPECT_EQ(file.inlineData.GetLength(), content.size());
        }
    }
    vault->Chunks().CleanAllDownloadedChunks();
    EXPECT_EQ(Breaches(*vault), std::vector<std::string>{});
}

}  // namespace
