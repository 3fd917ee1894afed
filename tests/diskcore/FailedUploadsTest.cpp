/*
 * Saves the bytes of failed uploads under FailedUploads in a real temporary cache folder and
 * checks names, contents, permissions and error handling. Hold writes a local file and leaves its
 * descriptor at the end; Upload packs paths, time, id and descriptor into what KeepFailedUpload
 * takes; Kept, Text and StatOf then examine the result. They bypass the replaceable file layer, so
 * injected errors reach the call under test and not the examination. The rule under failure is a
 * whole file under one name, or an exception and an empty folder.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "diskcore/FailedUploads.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/UniqueFd.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// Fixed so that names can be spelled out in the tests: FAILED1700000000-a.txt, and with the id
// FAILED1700000000-42-a.txt.
constexpr int64_t kTime = 1700000000;
constexpr int64_t kId = 42;

std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A cache folder holding the bytes of one failed upload, open like a queued
// file: the descriptor read to its end, as an upload leaves it.
class FailedUploadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
        Hold("the bytes of the upload");
    }

    // Replaces the data with a new local file of text, opened through the
    // file seam (a fault-injecting one installed counts its calls).
    void Hold(const std::string& text) {
        // The old name is unlinked before the new text is written, because a kept upload may be a
        // hard link to the same file: writing in place would turn a kept version 0 into version 1.
        data_.Reset();
        ::unlink(local_.c_str());
        std::ofstream(local_, std::ios::binary) << text;
        data_.Reset(FileSystemCalls::Current().Open(local_.c_str(), O_RDONLY, 0));
        ASSERT_TRUE(data_);
        // Leaves the offset at the end, 23 for the usual text, so a copy that read on from there
        // would come out empty.
        ASSERT_EQ(::lseek(data_.Get(), 0, SEEK_END), static_cast<off_t>(text.size()));
    }

    // Without a local file the descriptor is the one source of the bytes. It stays owned by data_,
    // so the next Hold closes it.
    FailedUpload Upload(const char* remotePath, bool withLocalFile) const {
        FailedUpload upload;
        upload.baseFolder = base_.c_str();
        upload.remotePath = remotePath;
        upload.time = kTime;
        upload.id = kId;
        upload.localPath = withLocalFile ? local_.c_str() : nullptr;
        upload.data = data_.Get();
        return upload;
    }

    std::set<std::string> Kept() const {
        std::set<std::string> names;
        if (DIR* folder = ::opendir(failed_.c_str())) {
            while (const dirent* entry = ::readdir(folder))
                if (entry->d_name[0] != '.') names.insert(entry->d_name);
            ::closedir(folder);
        }
        return names;
    }

    // Members are initialised in the order declared, and the paths are built from members above
    // them, so the order matters.
    KDTestTempDir dir_;
    const std::string base_ = dir_.Path() + "/cache";
    const std::string failed_ = base_ + "/FailedUploads";
    const std::string local_ = base_ + "/cf-7.tmp";
    UniqueFd data_;
};

TEST_F(FailedUploadsTest, KeepsTheBytesAsFailedTimeAndName) {
    struct Case {
        const char* remotePath;
        const char* name;
    };
    for (const Case& c :
         {Case{"/docs/report.txt", "FAILED1700000000-report.txt"},
          Case{"/top level.bin", "FAILED1700000000-top level.bin"}, Case{"noslash", "FAILED1700000000-noslash"}}) {
        SCOPED_TRACE(c.remotePath);
        // The name takes the part after the last slash, or the whole path when there is none, as
        // for noslash.
        const CStr kept = KeepFailedUpload(Upload(c.remotePath, false));
        EXPECT_EQ(std::string(kept.GetString()), failed_ + "/" + c.name);
        EXPECT_EQ(Text(failed_ + "/" + c.name), "the bytes of the upload");
    }
    // Made with its missing parents, private like the cache.
    EXPECT_EQ(StatOf(failed_).st_mode & 07777, 0700u);
}

TEST_F(FailedUploadsTest, ATakenNameGetsTheIdThenANumberAndNothingIsReplaced) {
    const char* const names[] = {"FAILED1700000000-a.txt", "FAILED1700000000-42-a.txt", "FAILED1700000000-42-1-a.txt",
                                 "FAILED1700000000-42-2-a.txt"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Hold("version " + std::to_string(i));
        // Linked as well as copied: a taken name stops either.
        const CStr kept = KeepFailedUpload(Upload("/d/a.txt", i % 2 == 0));
        EXPECT_EQ(std::string(kept.GetString()), failed_ + "/" + names[i]);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Text(failed_ + "/" + names[i]), "version " + std::to_string(i));
}

TEST_F(FailedUploadsTest, TheLocalFileIsLinkedElseTheDataCopied) {
    struct Case {
        const char* what;
        bool withLocalFile;
        int linkError;  // injected into the link; 0: none
        bool linked;
    };
    for (const Case& c : {Case{"linked", true, 0, true}, Case{"no local file: copied", false, 0, false},
                          Case{"another file system: copied", true, EXDEV, false},
                          Case{"links not allowed: copied", true, EPERM, false}}) {
        SCOPED_TRACE(c.what);
        FaultInjectingFileSystem faults(base_);
        if (c.linkError != 0) faults.FailNth(FileCall::kLink, 1, c.linkError);
        CStr kept;
        {
            ScopedFileSystemCalls installed(faults);
            Hold("the bytes of the upload");
            kept = KeepFailedUpload(Upload("/x.txt", c.withLocalFile));
        }
        EXPECT_EQ(faults.Fired(), c.linkError != 0);
        // A link is tried once when there is a local file; after EXDEV or EPERM the copy takes
        // over without a second try.
        EXPECT_EQ(faults.Count(FileCall::kLink), c.withLocalFile ? 1u : 0u);
        const struct stat st = StatOf(kept.GetString());
        // The same inode number means a hard link to the local file, a different one a separate
        // copy. Only the copy's mode is checked, since a link shares the mode the local file was
        // made with.
        EXPECT_EQ(st.st_ino == StatOf(local_).st_ino, c.linked);
        if (!c.linked) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        EXPECT_EQ(Text(kept.GetString()), "the bytes of the upload");
        // The copy is durable, and so is its name.
        EXPECT_GE(faults.Count(FileCall::kSync), 2u);
        ::unlink(kept.GetString());
    }
}

TEST_F(FailedUploadsTest, AFailedCallIsReportedAndLeavesNothing) {
    struct Case {
        const char* what;
        FileCall call;
        int error;
        bool withLocalFile;
    };
    for (const Case& c : {Case{"the copy cannot be made", FileCall::kCreate, EACCES, false},
                          Case{"the disk is full", FileCall::kWrite, ENOSPC, false},
                          Case{"the copy cannot be synced", FileCall::kSync, EIO, false},
                          Case{"the linked file cannot be synced", FileCall::kSync, EIO, true}}) {
        SCOPED_TRACE(c.what);
        FaultInjectingFileSystem faults(base_);
        faults.FailNth(c.call, 1, c.error);
        CaughtKDException thrown;
        {
            ScopedFileSystemCalls installed(faults);
            // Hold writes with std::ofstream, outside the injected layer, so the first write or
            // sync error is met by KeepFailedUpload.
            Hold("the bytes of the upload");
            thrown = ThrownBy([&] { KeepFailedUpload(Upload("/x.txt", c.withLocalFile)); });
        }
        EXPECT_EQ(thrown.code, xFileWriteFailed);
        EXPECT_NE(thrown.message.find("/x.txt (" + std::to_string(c.error) + ")"), std::string::npos) << thrown.message;
        EXPECT_TRUE(Kept().empty());
    }
    // The folder's sync is the last step: a name it may lose is not kept.
    FaultInjectingFileSystem faults(base_);
    // The copy's own sync is the first and passes. The failure comes when the finished file
    // already has its name, so that name has to be removed again.
    faults.FailNth(FileCall::kSync, 2, EIO);
    CaughtKDException thrown;
    {
        ScopedFileSystemCalls installed(faults);
        thrown = ThrownBy([&] { KeepFailedUpload(Upload("/x.txt", false)); });
    }
    EXPECT_EQ(thrown.code, xFileWriteFailed);
    EXPECT_TRUE(Kept().empty());
}

// Every file call failing in turn: the bytes are either kept whole under one
// name or the failure is reported with nothing left.
TEST_F(FailedUploadsTest, EveryFailingCallKeepsAllOrNothing) {
    for (const bool withLocalFile : {true, false}) {
        SCOPED_TRACE(withLocalFile ? "linked" : "copied");
        CaughtKDException thrown;
        FileFaultSweep sweep;
        sweep.directory = base_;
        // Without this a file kept by an earlier run would take the name, and the next run would
        // get one with 42 in it.
        sweep.prepare = [&] { std::filesystem::remove_all(failed_); };
        sweep.action = [&] { thrown = ThrownBy([&] { KeepFailedUpload(Upload("/x.txt", withLocalFile)); }); };
        sweep.check = [&](const FileFaultRun& run) {
            SCOPED_TRACE(run.Describe());
            const auto kept = Kept();
            // An injected error need not end in an exception: a failed link is made good by a
            // copy. So the outcome, not run.failed, picks the checks.
            if (thrown) {
                EXPECT_TRUE(thrown.code == xFileWriteFailed || thrown.code == xInvalidDirectory) << thrown.code;
                EXPECT_TRUE(kept.empty());
            } else {
                ASSERT_EQ(kept.size(), 1u);
                EXPECT_EQ(*kept.begin(), "FAILED1700000000-x.txt");
                EXPECT_EQ(Text(failed_ + "/" + *kept.begin()), "the bytes of the upload");
            }
            if (!run.failed) {
                EXPECT_FALSE(thrown);
            }
        };
        // A sweep that made no runs would pass the checks without testing anything.
        EXPECT_GT(RunFileFaultSweep(sweep), 0u);
    }
}

}  // namespace
