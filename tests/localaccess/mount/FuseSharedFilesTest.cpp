// Several opens of one file through a real mount, on a MemoryDisk and on the
// real stack: the handles share one copy, so one handle's writes are the
// others' reads at once and every write lands; a truncate by name reaches the
// writer's copy; an unlinked open file is gone by name at once and never
// stored; reading stores nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "tests/localaccess/mount/FuseMountFixture.h"

namespace {

// A file as a case starts from: absent, or on the store with this content.
struct Start {
    const char* name;
    std::optional<std::string> stored;
};
const Start kStarts[] = {{"new file", std::nullopt}, {"stored file", std::string(10000, '.')}};

// model with data written at offset, as pwrite leaves a file.
std::string Written(std::string model, size_t offset, const std::string& data) {
    if (model.size() < offset + data.size()) model.resize(offset + data.size(), '\0');
    return model.replace(offset, data.size(), data);
}

// All of an open file, read through fd to its end; nullopt when a read fails.
// No fstat: of a file unlinked while open, libfuse's high-level API answers a
// stat without a handle (what fstat sends) by name, and the name is gone.
std::optional<std::string> ReadAll(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof(buffer), off_t(data.size()));
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buffer, size_t(n));
    }
}

bool PwriteAll(int fd, const std::string& data, size_t offset) {
    return pwrite(fd, data.data(), data.size(), off_t(offset)) == ssize_t(data.size());
}

// The errno of stat(path), 0 when it succeeds.
int StatErrno(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class FuseSharedFilesTest : public FuseBackedMountTest {
protected:
    void SetUp() override {
        FuseBackedMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MountDisk();
    }
    // Sets the case's start at path: the content stored (the queue drained), or no file.
    void Prepare(const std::string& path, const Start& start) {
        if (!start.stored) return;
        WriteLocal(At(path), *start.stored);
        if (OnStack()) {
            ASSERT_TRUE(stack_->Drain());
        }
    }
    // Opens path for reading and writing, made when the case starts without it.
    int OpenForWriting(const std::string& path, const Start& start) {
        return open(At(path).c_str(), start.stored ? O_RDWR : O_RDWR | O_CREAT | O_EXCL, 0644);
    }
};

INSTANTIATE_TEST_SUITE_P(On, FuseSharedFilesTest, ::testing::Values(Backing::Memory, Backing::Stack), BackingName);

TEST_P(FuseSharedFilesTest, TwoHandlesWritingOtherRangesBothLand) {
    int n = 0;
    for (const Start& start : kStarts) {
        SCOPED_TRACE(start.name);
        const std::string path = "/two" + std::to_string(n++);
        Prepare(path, start);
        const int a = OpenForWriting(path, start);
        ASSERT_GE(a, 0) << errno;
        const int b = open(At(path).c_str(), O_RDWR);
        ASSERT_GE(b, 0) << errno;
        const std::string first(5000, 'A'), second(6000, 'B');
        ASSERT_TRUE(PwriteAll(a, first, 0));
        ASSERT_TRUE(PwriteAll(b, second, 7000));
        const std::string expected = Written(Written(start.stored.value_or(""), 0, first), 7000, second);
        EXPECT_EQ(ReadAll(a), expected);
        EXPECT_EQ(close(b), 0);
        EXPECT_EQ(close(a), 0);
        EXPECT_EQ(Stored(path), expected);
    }
}

TEST_P(FuseSharedFilesTest, AReaderSeesTheWritersBytesBeforeTheWriterCloses) {
    int n = 0;
    for (const Start& start : kStarts) {
        SCOPED_TRACE(start.name);
        const std::string path = "/seen" + std::to_string(n++);
        Prepare(path, start);
        const int writer = OpenForWriting(path, start);
        ASSERT_GE(writer, 0) << errno;
        ASSERT_TRUE(PwriteAll(writer, "written by the writer", 0));
        std::string expected = Written(start.stored.value_or(""), 0, "written by the writer");

        const int reader = open(At(path).c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << errno;
        EXPECT_EQ(ReadAll(reader), expected);
        // Written after the reader came: seen at once, by the reader and by a program.
        const std::string more = " and more";
        ASSERT_TRUE(PwriteAll(writer, more, expected.size()));
        expected += more;
        EXPECT_EQ(ReadAll(reader), expected);
        const auto cat = RunTool({"cat", At(path)});
        EXPECT_EQ(cat.exitCode, 0);
        EXPECT_TRUE(cat.output == expected) << "cat read " << cat.output.size() << " bytes";

        EXPECT_EQ(close(reader), 0);
        EXPECT_EQ(close(writer), 0);
        EXPECT_EQ(Stored(path), expected);
    }
}

TEST_P(FuseSharedFilesTest, TruncateByNameWhileAWriterHoldsTheFile) {
    // A write at 0 after the file was cut to four bytes: shorter, or longer than those.
    const std::string writes[] = {"AB", "ABCDEFG"};
    int n = 0;
    for (const Start& start : kStarts) {
        for (const std::string& after : writes) {
            SCOPED_TRACE(std::string(start.name) + ", then " + after);
            const std::string path = "/cut" + std::to_string(n++);
            Prepare(path, start);
            const int writer = OpenForWriting(path, start);
            ASSERT_GE(writer, 0) << errno;
            ASSERT_TRUE(PwriteAll(writer, "0123456789", 0));
            ASSERT_EQ(truncate(At(path).c_str(), 4), 0) << errno;
            struct stat st {};
            ASSERT_EQ(fstat(writer, &st), 0);
            EXPECT_EQ(st.st_size, 4);
            ASSERT_EQ(stat(At(path).c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 4);
            ASSERT_TRUE(PwriteAll(writer, after, 0));
            EXPECT_EQ(close(writer), 0);
            const std::string expected = Written("0123", 0, after);
            EXPECT_EQ(Stored(path), expected);
        }
    }
}

TEST_P(FuseSharedFilesTest, UnlinkWhileOpenTakesTheNameAndStoresNothing) {
    int n = 0;
    for (const Start& start : kStarts) {
        SCOPED_TRACE(start.name);
        const std::string path = "/gone" + std::to_string(n++);
        Prepare(path, start);
        const int fd = OpenForWriting(path, start);
        ASSERT_GE(fd, 0) << errno;
        ASSERT_TRUE(PwriteAll(fd, "before", 0));
        std::string model = Written(start.stored.value_or(""), 0, "before");

        ASSERT_EQ(unlink(At(path).c_str()), 0) << errno;
        EXPECT_EQ(StatErrno(At(path)), ENOENT);
        EXPECT_EQ(open(At(path).c_str(), O_RDONLY), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(ReadAll(fd), model);
        ASSERT_TRUE(PwriteAll(fd, "after", model.size()));
        model += "after";
        EXPECT_EQ(ReadAll(fd), model);
        EXPECT_EQ(fsync(fd), 0);
        EXPECT_EQ(StatErrno(At(path)), ENOENT);
        EXPECT_EQ(close(fd), 0);

        EXPECT_EQ(StatErrno(At(path)), ENOENT);
        EXPECT_FALSE(StoredExists(path));
    }
}

TEST_P(FuseSharedFilesTest, AFolderHoldingAFileOnlyOpenIsNotEmpty) {
    ASSERT_EQ(mkdir(At("/folder").c_str(), 0755), 0);
    const int fd = open(At("/folder/draft").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_TRUE(PwriteAll(fd, "draft", 0));
    EXPECT_EQ(rmdir(At("/folder").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    // Once unlinked the copy no longer holds the folder.
    ASSERT_EQ(unlink(At("/folder/draft").c_str()), 0);
    EXPECT_EQ(rmdir(At("/folder").c_str()), 0) << errno;
    ASSERT_TRUE(PwriteAll(fd, " goes on", 5));
    EXPECT_EQ(ReadAll(fd), "draft goes on");
    EXPECT_EQ(close(fd), 0);
    EXPECT_FALSE(StoredExists("/folder/draft"));
    EXPECT_FALSE(StoredExists("/folder"));
}

TEST_P(FuseSharedFilesTest, CatOfStoredFilesWritesNothingToTheStore) {
    ASSERT_EQ(mkdir(At("/read").c_str(), 0755), 0);
    std::vector<std::string> names;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        names.push_back("/read/f" + std::to_string(i));
        const std::string data = "file " + std::to_string(i) + std::string(size_t(100 + i), char('a' + i % 26));
        WriteLocal(At(names.back()), data);
        expected += data;
    }
    // Read by a mount that starts cold, so every file comes from the store.
    auto cat = [&](const std::string& mountPoint) {
        std::vector<std::string> argv{"cat"};
        for (const auto& name : names) argv.push_back(mountPoint + name);
        const auto result = RunTool(argv, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(result.output == expected) << "cat read " << result.output.size() << " bytes";
    };
    if (!OnStack()) {
        UnmountDisk();
        MountDisk();
        disk_.ClearCallLog();
        cat(mountPoint_);
        UnmountDisk();  // every release answered
        EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 100);
        for (DiskCall call : {DiskCall::WriteFile, DiskCall::SetFileAttributes, DiskCall::Delete,
                              DiskCall::CopyMovePath, DiskCall::CreateDirectory})
            EXPECT_EQ(disk_.CallCount(call), 0) << DiskCallName(call);
        return;
    }
    // On the stack: a second stack with empty caches reads through a relay that records every request.
    ASSERT_TRUE(stack_->Drain());
    std::unique_ptr<KDTestStack> reader;
    try {
        relay_ = std::make_unique<KDTestPeer>("store_relay");
        KDTestStackOptions options;
        options.storeHost = relay_->Host();
        reader = SecondStack("cold", true, options);
    } catch (const KDException& e) {
        FAIL() << "reader: " << e.code << " " << e.message.GetString();
    } catch (const std::exception& e) {
        FAIL() << "reader: " << e.what();
    }
    const int64_t from = relay_->NextSeq();
    cat(reader->MountPoint());
    // Every release answered, then whatever the reads left queued is sent before the requests are counted.
    reader->Unmount();
    EXPECT_TRUE(reader->Drain());
    reader.reset();
    int gets = 0;
    std::string changes;
    for (const auto& request : relay_->Requests(from)) {
        if (request.method == "GET") ++gets;
        if (request.method != "GET" && request.method != "HEAD")
            changes += request.method + " " + request.target + "\n";
    }
    EXPECT_GE(gets, 100);
    EXPECT_EQ(changes, "");
}

}  // namespace
