// Backup runs meeting bad input on the in-memory store: a store refusing
// chunk uploads half-way, a cache drive too full, files that change size
// while they are read, a file over 4 GiB and names with a newline or bytes
// that are no UTF-8.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/RabinBoundaryFunction.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDExceptionCode.h"
#include "tests/blockbackup/BackupRunTestSupport.h"
#include "tests/blockbackup/VaultInvariants.h"
#include "tests/blockbackup/VaultStore.h"

namespace {

class BackupRunBadInputTest : public BackupRunFixture {
protected:
    // The data part of the version of name that run backupId holds.
    std::string StoredData(BlockBackupManager& vault, int backupId, const std::string& name) {
        ActiveFile file;
        if (!VersionIn(vault.Database(), backupId, Source(), name, file)) return "<no version>";
        const std::string stream = StreamOf(vault, file, nullptr);
        EXPECT_EQ(static_cast<int64_t>(stream.size()), file.size) << name;
        return stream.substr(static_cast<size_t>(file.dataOffset));
    }
    int Puts() {
        int count = 0;
        for (const auto& call : store.Log())
            if (call.verb == "PUT") ++count;
        return count;
    }
};

TEST_F(BackupRunBadInputTest, StoreRefusingChunkUploadsHalfWayRollsTheRunBackAndTheNextRunStoresAll) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; ++i) files["part" + std::to_string(i)] = RandomBytes(40 + i, 1 << 20);
    for (const auto& [name, content] : files) Put(name, content);
    auto vault = OpenedVault();
    // The first chunk is stored; from the second on the store refuses.
    std::atomic<int> chunkPuts{0};
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "PUT" && call.name.find("/CHUNKS/") != std::string::npos && ++chunkPuts == 1)
            store.FailRequest(1, true, 403);
    });
    auto failed = Run(*vault);
    store.ClearFaults();
    EXPECT_GE(chunkPuts.load(), 2);
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/failed"}));
    EXPECT_NE(vault->Texts().back().find("403"), std::string::npos) << vault->Texts().back();
    EXPECT_GE(failed->errorCount, 1);
    EXPECT_EQ(Rows(*vault, "select backupid, state from backups"), "1|2\n");
    EXPECT_EQ(Rows(*vault, "select count(*) from files"), "0\n");
    EXPECT_FALSE(store.HasObject(VersionName(1)));
    EXPECT_EQ(vault->GetBackupState(), bsIdle);

    auto again = Run(*vault);
    EXPECT_EQ(vault->Events().back(), "backup/success");
    EXPECT_EQ(again->errorCount, 0);
    EXPECT_EQ(again->updatedFileCount, static_cast<int>(files.size()));
    EXPECT_TRUE(store.HasObject(VersionName(again->backupId)));
    for (const auto& [name, content] : files) EXPECT_EQ(StoredData(*vault, again->backupId, name), content) << name;
    EXPECT_EQ(Breaches(*vault), std::vector<std::string>{});
}

TEST_F(BackupRunBadInputTest, UploadFailureMetOnlyAtTheEndOfFileBackupCountsAsAnError) {
    Put("small", RandomBytes(70, 5000));
    auto vault = OpenedVault();
    // The one chunk is queued when file backup ends; the store refuses it,
    // the first request of the run.
    store.FailRequest(1, true, 403);
    auto failed = Run(*vault);
    store.ClearFaults();
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/failed"}));
    EXPECT_NE(vault->Texts().back().find("403"), std::string::npos) << vault->Texts().back();
    EXPECT_EQ(ChunkObjects(), 0u);
    EXPECT_EQ(failed->errorCount, 1);
    EXPECT_EQ(Rows(*vault, "select backupid, state from backups"), "1|2\n");
    EXPECT_EQ(Breaches(*vault), std::vector<std::string>{});
}

TEST_F(BackupRunBadInputTest, CacheDriveTooFullFailsWith166AndUploadsNothing) {
    Put("a", RandomBytes(1, 100000));
    auto vault = OpenedVault();
    store.ClearLog();
    SizedFileSystem sized;
    sized.free = 1;
    std::unique_ptr<BackupOperationRunBackup> op;
    {
        ScopedFileSystemCalls scope(sized);
        op = Run(*vault);
    }
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/failed"}));
    const std::string text = vault->Texts().back();
    EXPECT_NE(text.find(KDExceptionCodeName(xLowDiskSpace)), std::string::npos) << text;
    EXPECT_NE(text.find("The drive containing the Kelvor Disk Vantrel cache directory does not have enough free disk "
                        "space. Kelvor Disk Vantrel requires at least "),
              std::string::npos)
        << text;
    EXPECT_EQ(Puts(), 0);
    EXPECT_EQ(Rows(*vault, "select count(*) from backups"), "0\n");
    EXPECT_EQ(vault->GetBackupState(), bsIdle);
}

// Once the first piece of a watched file has been read, changes its size:
// grows it by appending extra, or shrinks it to keep bytes.
class ResizingFileSystem : public FileSystemCalls {
public:
    std::string extra;

    void Watch(const std::string& path, off_t keep) { keeps_[path] = keep; }
    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = FileSystemCalls::Open(path, flags, mode);
        std::lock_guard<std::mutex> guard(lock_);
        if (fd >= 0 && keeps_.count(path) && !done_.count(path)) watched_[fd] = path;
        return fd;
    }
    ssize_t Read(int fd, void* buffer, size_t size) override {
        const ssize_t got = FileSystemCalls::Read(fd, buffer, size);
        std::lock_guard<std::mutex> guard(lock_);
        auto it = watched_.find(fd);
        if (it != watched_.end() && got > 0 && !done_.count(it->second)) {
            done_[it->second] = true;
            Resize(it->second, keeps_[it->second]);
        }
        return got;
    }
    int Close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            watched_.erase(fd);
        }
        return FileSystemCalls::Close(fd);
    }
    size_t Changed() {
        std::lock_guard<std::mutex> guard(lock_);
        return done_.size();
    }

private:
    void Resize(const std::string& path, off_t keep) {
        if (keep >= 0) {
            EXPECT_EQ(truncate(path.c_str(), keep), 0);
            return;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, extra.data(), extra.size()), static_cast<ssize_t>(extra.size()));
        ::close(fd);
    }
    std::mutex lock_;
    std::map<std::string, off_t> keeps_;
    std::map<int, std::string> watched_;
    std::map<std::string, bool> done_;
};

TEST_F(BackupRunBadInputTest, FileGrowingOrShrinkingWhileReadIsStoredAsOneConsistentStream) {
    struct Case {
        const char* name;
        off_t keep;  // -1: grows
    };
    const Case cases[] = {{"grows", -1}, {"shrinks", 3000}, {"emptied", 0}};
    const std::string original = RandomBytes(21, 600000);
    ResizingFileSystem resizing;
    resizing.extra = RandomBytes(22, 300000);
    for (const Case& c : cases) {
        Put(c.name, original);
        resizing.Watch(SourcePath(c.name), c.keep);
    }
    auto vault = OpenedVault();
    std::unique_ptr<BackupOperationRunBackup> op;
    {
        ScopedFileSystemCalls scope(resizing);
        op = Run(*vault);
    }
    EXPECT_EQ(resizing.Changed(), std::size(cases));
    EXPECT_EQ(vault->Events().back(), "backup/success");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored = StoredData(*vault, op->backupId, c.name);
        const std::string now =
            c.keep < 0 ? original + resizing.extra : original.substr(0, static_cast<size_t>(c.keep));
        // What was read: a prefix of the file before or after the change.
        const bool prefixOfBefore = original.compare(0, stored.size(), stored) == 0;
        const bool prefixOfAfter = now.compare(0, stored.size(), stored) == 0;
        EXPECT_TRUE(prefixOfBefore || prefixOfAfter) << stored.size();
    }
    EXPECT_EQ(Breaches(*vault), std::vector<std::string>{});
}

// A block that the engine's boundary function cuts at exactly its minimum
// length for a file without a large-block extension: only its last 128 bytes
// are fingerprinted, and the same block follows itself cut for cut.
std::string BlockCutAtMinimum() {
    constexpr int kMinimum = BlockBackupConstantsV1::SmallMinimum;
    RabinBoundaryFunction boundary;
    boundary.SetBlockSizes(kMinimum, BlockBackupConstantsV1::SmallDivisor, BlockBackupConstantsV1::SmallMaximum);
    std::string block = RandomBytes(31, kMinimum);
    for (uint32_t n = 0; n < (1u << 24); ++n) {
        std::memcpy(&block[kMinimum - sizeof n], &n, sizeof n);
        boundary.Reset();
        const char* data = block.data();
        int64_t length = kMinimum;
        if (boundary.AddData(data, length) && length == 0) return block;
    }
    ADD_FAILURE() << "no block is cut at the minimum";
    return block;
}

// Serves the reads of one file up to a given offset from a repeating block
// instead of the zeros of its holes; the bytes after it are the file's own.
// Zeros never end a block before its maximum, so every one of their bytes
// would be fingerprinted; the block repeated here costs the engine 128 bytes
// of fingerprinting per block. The file is read with read(2) from its start.
class RepeatingBlockReads : public FileSystemCalls {
public:
    RepeatingBlockReads(std::string path, std::string block, int64_t until)
        : path_(std::move(path)), block_(std::move(block)), until_(until) {}

    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = FileSystemCalls::Open(path, flags, mode);
        std::lock_guard<std::mutex> guard(lock_);
        if (fd >= 0 && path_ == path) offsets_[fd] = 0;
        return fd;
    }
    ssize_t Read(int fd, void* buffer, size_t size) override {
        const ssize_t got = FileSystemCalls::Read(fd, buffer, size);
        std::lock_guard<std::mutex> guard(lock_);
        auto it = offsets_.find(fd);
        if (it == offsets_.end() || got <= 0) return got;
        char* bytes = static_cast<char*>(buffer);
        const int64_t period = static_cast<int64_t>(block_.size());
        for (int64_t at = it->second; at < std::min(it->second + got, until_);) {
            const int64_t inBlock = at % period;
            const int64_t n = std::min({period - inBlock, it->second + got - at, until_ - at});
            std::memcpy(bytes + (at - it->second), block_.data() + inBlock, static_cast<size_t>(n));
            served_ += n;
            at += n;
        }
        it->second += got;
        return got;
    }
    int Close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            offsets_.erase(fd);
        }
        return FileSystemCalls::Close(fd);
    }
    // Bytes served from the block so far.
    int64_t Served() {
        std::lock_guard<std::mutex> guard(lock_);
        return served_;
    }

private:
    const std::string path_;          // the file whose reads are served
    const std::string block_;         // the repeating block
    const int64_t until_;             // the first offset read from the file itself
    std::mutex lock_;                 // guards the fields below
    std::map<int, int64_t> offsets_;  // read offset of each descriptor open on path_
    int64_t served_ = 0;              // bytes served from block_
};

TEST_F(BackupRunBadInputTest, FileOver4GiBKeepsItsWholeSizeAndItsTail) {
    constexpr int64_t kSize = (int64_t{4} << 30) + 4096;
    const std::string tail = "the last bytes after four gibibytes";
    const int64_t tailAt = kSize - static_cast<int64_t>(tail.size());
    {
        const int fd = ::open(SourcePath("huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const bool sized = ftruncate(fd, kSize) == 0 &&
                           pwrite(fd, tail.data(), tail.size(), tailAt) == static_cast<ssize_t>(tail.size());
        ::close(fd);
        if (!sized) GTEST_SKIP() << "the file system refuses a sparse file of " << kSize << " bytes";
    }
    RepeatingBlockReads reads(SourcePath("huge"), BlockCutAtMinimum(), tailAt);
    auto vault = OpenedVault();
    std::unique_ptr<BackupOperationRunBackup> op;
    {
        ScopedFileSystemCalls scope(reads);
        op = Run(*vault);
    }
    EXPECT_EQ(reads.Served(), tailAt);
    ASSERT_EQ(vault->Events().back(), "backup/success");
    EXPECT_EQ(op->errorCount, 0);
    ActiveFile file;
    ASSERT_TRUE(VersionIn(vault->Database(), op->backupId, Source(), "huge", file));
    EXPECT_EQ(file.size - file.dataOffset, kSize);
    // The repeated blocks before the tail share one block; the last block holds the tail.
    EXPECT_LE(std::stoi(Rows(*vault, "select count(distinct blockid) from fileblocks")), 4);
    FileReassemblyList blocks;
    vault->Database().GetReassemblyInfoForFileID(file.fileId, blocks);
    const FileReassemblyInfo* last = nullptr;
    for (const FileReassemblyInfo* block : blocks.Walk()) last = block;
    ASSERT_NE(last, nullptr);
    vault->Chunks().EnsureDownloadedChunk(last->chunkID);
    const CStr bytes = vault->Chunks().ReadBlockData(last->chunkID, last->chunkOffset, last->size);
    const std::string lastBlock(bytes.GetString(), bytes.GetLength());
    ASSERT_GE(lastBlock.size(), tail.size());
    EXPECT_EQ(lastBlock.substr(lastBlock.size() - tail.size()), tail);
    EXPECT_LT(op->compressedUploadSize, int64_t{64} << 20);
}

TEST_F(BackupRunBadInputTest, NamesWithANewlineOrInvalidUtf8AreStoredAndSeenUnchangedNextRun) {
    const std::vector<std::string> names = {"two\nlines", "bad\xff\xfe-utf8", "\xc3(", "trailing\n"};
    for (size_t i = 0; i < names.size(); ++i) Put(names[i], "content " + std::to_string(i));
    auto vault = OpenedVault();
    auto first = Run(*vault);
    EXPECT_EQ(vault->Events().back(), "backup/success");
    EXPECT_EQ(first->errorCount, 0);
    EXPECT_EQ(first->updatedFileCount, static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(StoredData(*vault, first->backupId, names[i]), "content " + std::to_string(i)) << i;
    auto second = Run(*vault);
    EXPECT_EQ(second->errorCount, 0);
    EXPECT_EQ(second->updatedFileCount, 0);
    EXPECT_EQ(second->removedFileCount, 0);
    ASSERT_EQ(unlink(SourcePath(names[0]).c_str()), 0);
    auto third = Run(*vault);
    EXPECT_EQ(third->removedFileCount, 1);
    ActiveFile file;
    EXPECT_FALSE(VersionIn(vault->Database(), third->backupId, Source(), names[0], file));
    EXPECT_TRUE(VersionIn(vault->Database(), third->backupId, Source(), names[1], file));
}

}  // namespace
