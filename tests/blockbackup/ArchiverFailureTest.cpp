// Misuse, failing files and bad archives: each gives its error, never a crash,
// a hang or a changed source file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "blockbackup/ArchiveErrors.h"
#include "blockbackup/KelvorArk.h"
#include "tests/blockbackup/ArchiverTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/KDTestThreads.h"

namespace {

// The message of an error about path begins with its opening words and the quoted path.
std::string Opening(const std::string& words, const std::string& path) { return words + "\"" + path + "\""; }

// Compares only the start of the message, so callers can leave out the system's reason at the end.
// The ASSERT returns from this helper alone, not from the test that called it.
void ExpectError(const std::optional<KDException>& e, KDExceptionCode code, const std::string& opening) {
    ASSERT_TRUE(e) << "no exception; expected " << opening;
    EXPECT_EQ(e->code, code) << e->message.GetString();
    EXPECT_EQ(std::string(e->message.GetString()).substr(0, opening.size()), opening) << e->message.GetString();
}

// Kind supplies the archiver class and the file suffix. Because the base depends on Kind, tests
// must reach these members through this-> or TestFixture.
template <class Kind>
class ArchiverFailureTest : public ::testing::Test {
protected:
    using Archiver = typename Kind::Archiver;
    std::string PathOf(const std::string& name) const { return dir_.File(name + Kind::Suffix); }
    // A valid archive of data in parts of 4096 bytes.
    std::string MakeArchive(const std::string& name, const std::string& data) {
        Archiver archiver;
        WriteArchive(archiver, PathOf(name), data, EvenParts(data.size(), 4096));
        return PathOf(name);
    }
    TempDir dir_;
};

// An archiver whose second write breaks off with an exception of another type.
template <class Base>
class BreakingWrites : public Base {
public:
    // The first call reaches the real archiver, so the archive already holds data when the second
    // one throws. The type is std::runtime_error, which a handler for KDException alone would not
    // catch.
    void Write(const char* data, unsigned long length) override {
        if (++writes_ > 1) throw std::runtime_error("the write broke");
        Base::Write(data, length);
    }

private:
    int writes_ = 0;  // writes so far
};

using Kinds = ::testing::Types<GzKind, ZipKind, Bz2Kind>;
// Every TYPED_TEST below runs once for each of the three archivers, so an expectation has to hold
// for all of them.
TYPED_TEST_SUITE(ArchiverFailureTest, Kinds);

// Each case names the text of the check that must fail, and that text is compared as the whole
// message. Rewording a condition in the archivers, even without changing its meaning, breaks this
// table.
TYPED_TEST(ArchiverFailureTest, CallsOutOfOrderFailTheirChecks) {
    const std::string path = this->PathOf("db");
    // The "part while reading" case needs a real archive; otherwise opening it would fail first,
    // with another error.
    const std::string existing = this->MakeArchive("existing", "some data");
    char buffer[16];
    const struct {
        const char* what;
        std::function<void(KArchiverBase&)> calls;
        const char* expression;
    } cases[] = {
        {"write without a part",
         [&](KArchiverBase& a) {
             a.OpenArchive(path.c_str(), ArchiveMode::Write);
             a.Write("x", 1);
         },
         "isPartOpen"},
        {"part on a closed archiver", [](KArchiverBase& a) { a.OpenPart(); }, "mode == ArchiveMode::Write"},
        {"close part without a part",
         [&](KArchiverBase& a) {
             a.OpenArchive(path.c_str(), ArchiveMode::Write);
             a.ClosePart();
         },
         "isPartOpen"},
        {"part twice",
         [&](KArchiverBase& a) {
             a.OpenArchive(path.c_str(), ArchiveMode::Write);
             a.OpenPart();
             a.OpenPart();
         },
         "!isPartOpen"},
        {"open twice",
         [&](KArchiverBase& a) {
             a.OpenArchive(path.c_str(), ArchiveMode::Write);
             a.OpenArchive(path.c_str(), ArchiveMode::Write);
         },
         "mode == ArchiveMode::Closed"},
        {"part while reading",
         [&](KArchiverBase& a) {
             a.OpenArchive(existing.c_str(), ArchiveMode::Read);
             a.OpenPart();
         },
         "mode == ArchiveMode::Write"},
        {"read while writing",
         [&](KArchiverBase& a) {
             a.OpenArchive(path.c_str(), ArchiveMode::Write);
             a.Read(buffer, sizeof(buffer));
         },
         "mode == ArchiveMode::Read"},
        {"read when closed", [&](KArchiverBase& a) { a.Read(buffer, sizeof(buffer)); }, "mode == ArchiveMode::Read"},
        {"open in mode Closed", [&](KArchiverBase& a) { a.OpenArchive(path.c_str(), ArchiveMode::Closed); },
         "mode == ArchiveMode::Read || mode == ArchiveMode::Write"},
    };
    for (const auto& c : cases) {
        typename TestFixture::Archiver archiver;
        // Only the last call in each list is meant to throw. If an earlier one did, its message
        // would not match the expression.
        const std::optional<KDException> e = Thrown([&] { c.calls(archiver); });
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->code, xAssertFailed) << c.what;
        EXPECT_STREQ(e->message.GetString(), c.expression) << c.what;
        // The archiver is still usable: close what is open, then write and read anew.
        Thrown([&] { archiver.CloseArchive(); });
        const std::string fresh = this->PathOf("fresh");
        // 14 is the length of the text, so it goes in as one part.
        WriteArchive(archiver, fresh, "after a misuse", {14});
        EXPECT_EQ(ReadArchive(archiver, fresh, 100), "after a misuse") << c.what;
    }
}

TYPED_TEST(ArchiverFailureTest, UnopenableFilesGiveOpenFailed) {
    WriteFile(this->dir_.File("plain"), "x");
    // The link's target does not exist. An open that followed the link would create it, which the
    // last line of the test rules out.
    ASSERT_EQ(::symlink(this->dir_.File("target").c_str(), this->PathOf("link").c_str()), 0);
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
    // here. The archiver has to refuse it without waiting.
    ASSERT_EQ(::mkfifo(this->PathOf("fifo").c_str(), 0600), 0);
    // The error is looked up in the message as a number in parentheses, for example "(2)" for
    // ENOENT on Linux, so the wording of the system's text does not matter.
    const struct {
        std::string path;
        ArchiveMode::Type mode;
        int error;
    } cases[] = {
        {this->dir_.File("missing/db"), ArchiveMode::Write, ENOENT},  // no such folder
        {this->dir_.File("plain/db"), ArchiveMode::Write, ENOTDIR},   // a file where the folder should be
        {this->PathOf("link"), ArchiveMode::Write, ELOOP},            // never through a link
        {this->PathOf("missing"), ArchiveMode::Read, ENOENT},
        {this->PathOf("fifo"), ArchiveMode::Read, EINVAL},  // not a regular file, and no hang
        {this->dir_.Path(), ArchiveMode::Read, EINVAL},
    };
    for (const auto& c : cases) {
        typename TestFixture::Archiver archiver;
        const std::optional<KDException> e = Thrown([&] { archiver.OpenArchive(c.path.c_str(), c.mode); });
        ExpectError(e, xFileOpenFailed, Opening("Failed to open archive ", c.path));
        EXPECT_NE(std::string(e->message.GetString()).find("(" + std::to_string(c.error) + ")"), std::string::npos)
            << e->message.GetString();
        EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);
        // Not wrapped in Thrown: closing after a failed open must do nothing, and an exception
        // here fails the test.
        archiver.CloseArchive();
    }
    EXPECT_FALSE(FileExistsAt(this->dir_.File("target")));
}

TYPED_TEST(ArchiverFailureTest, UnwritableFolderGivesOpenFailed) {
    ScriptedOpener opener;
    // The scripted opener reports EACCES itself, so the result does not depend on the user. With a
    // real read-only folder, a process running as root could still write.
    opener.failWrites = EACCES;
    typename TestFixture::Archiver archiver(opener);
    const std::string path = this->PathOf("db");
    ExpectError(Thrown([&] { archiver.OpenArchive(path.c_str(), ArchiveMode::Write); }), xFileOpenFailed,
                Opening("Failed to open archive ", path) + ": " + std::strerror(EACCES) + " (13)");
}

TYPED_TEST(ArchiverFailureTest, ArchiveSpoiledBeforeVerificationFailsTheClose) {
    const std::string data = DatabaseLikeData(11, 300000);
    const std::string path = this->PathOf("db");
    ScriptedOpener opener;
    // The hook runs when the archiver reopens its finished file to verify it. It inverts 64 bytes
    // a third of the way in, so the data was written correctly and only the read-back can notice.
    opener.beforeRead = [](const std::string& spoiled) {
        std::string bytes = ReadFile(spoiled);
        for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
        WriteFile(spoiled, bytes);
    };
    typename TestFixture::Archiver archiver(opener);
    archiver.OpenArchive(path.c_str(), ArchiveMode::Write);
    for (size_t at = 0; at < data.size(); at += 4096) {
        archiver.OpenPart();
        archiver.Write(data.data() + at, std::min<size_t>(4096, data.size() - at));
        archiver.ClosePart();
    }
    ExpectError(Thrown([&] { archiver.CloseArchive(); }), xFileDecompressFailed,
                Opening("Failed to verify newly created archive ", path) + ": ");
    // Verification goes through the same opener as the writing, and opens the file exactly once.
    EXPECT_EQ(opener.readOpens, 1);
    EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);
    EXPECT_TRUE(FileExistsAt(path)) << "a failed verification leaves the file to the caller";
}

TYPED_TEST(ArchiverFailureTest, ArchiveThatCannotBeReopenedFailsTheClose) {
    ScriptedOpener opener;
    // Only opens for reading fail, so the writing goes through and the error can come only from
    // the verification in CloseArchive. It is an open error, unlike the decompress error of a
    // spoiled file.
    opener.failReads = EACCES;
    typename TestFixture::Archiver archiver(opener);
    const std::string path = this->PathOf("db");
    archiver.OpenArchive(path.c_str(), ArchiveMode::Write);
    archiver.OpenPart();
    archiver.Write("abc", 3);
    // The part left open is closed by CloseArchive.
    ExpectError(Thrown([&] { archiver.CloseArchive(); }), xFileOpenFailed,
                Opening("Failed to open newly created archive for verification ", path) + ": ");
}

TYPED_TEST(ArchiverFailureTest, FullDiskGivesAWriteFailureAndNoLeak) {
    ScriptedOpener opener;
    opener.fullDisk = true;
    const std::string path = this->PathOf("db");
    const std::string data = DatabaseLikeData(12, 400000);
    typename TestFixture::Archiver archiver(opener);
    // The whole sequence sits in one lambda because the failing call is not fixed: compressors and
    // buffers hold bytes back, so the full disk may show in Write, ClosePart or only CloseArchive.
    const std::optional<KDException> e = Thrown([&] {
        archiver.OpenArchive(path.c_str(), ArchiveMode::Write);
        for (size_t at = 0; at < data.size(); at += 32768) {
            archiver.OpenPart();
            // 400000 bytes make 12 parts of 32768 and a last one of 400000 - 393216 = 6784;
            // without the min the last write would run past the end of data.
            archiver.Write(data.data() + at, std::min<size_t>(32768, data.size() - at));
            archiver.ClosePart();
        }
        archiver.CloseArchive();
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xFileWriteFailed) << e->message.GetString();
    // The path may stand anywhere in the message, since the different calls word their errors
    // differently.
    EXPECT_NE(std::string(e->message.GetString()).find("\"" + path + "\""), std::string::npos)
        << e->message.GetString();
    Thrown([&] { archiver.CloseArchive(); });  // may fail again; must not crash
    // Holds even if the close above threw: CloseArchive has to leave the archiver closed on its
    // error path too.
    EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);
}

TYPED_TEST(ArchiverFailureTest, DestroyingAnOpenArchiverReleasesItsFiles) {
    const std::string existing = this->MakeArchive("existing", DatabaseLikeData(13, 100000));
    {
        typename TestFixture::Archiver writer;
        writer.OpenArchive(this->PathOf("db").c_str(), ArchiveMode::Write);
        writer.OpenPart();
        // Leaves a part open with data still in it, so the destructor has both a compressor and an
        // output file to release.
        writer.Write("abc", 3);
    }
    {
        typename TestFixture::Archiver reader;
        reader.OpenArchive(existing.c_str(), ArchiveMode::Read);
        char buffer[100];
        // Takes at most 100 of the 100000 bytes, so the reader is destroyed in the middle of the
        // stream.
        EXPECT_GT(reader.Read(buffer, sizeof(buffer)), 0);
    }
    // Leaks and unclosed descriptors show under the sanitizers.
}

}  // namespace

TYPED_TEST(ArchiverFailureTest, AnArchiveBrokenOffByAnotherExceptionIsClosedAndRemoved) {
    const std::string source = this->dir_.File("source.db");
    WriteFile(source, DatabaseLikeData(14, 100000));
    const std::string path = this->PathOf("db");
    // Counted before the archiver exists, as the baseline for the last check.
    const int descriptors = ProcSelfEntries("fd");
    KelvorArk ark(std::make_unique<BreakingWrites<typename TestFixture::Archiver>>());
    std::atomic<int64_t> progress{0};
    // The exception must come out with its own type, not turned into a KDException. The source has
    // to be large enough for at least two writes, because the first one succeeds.
    EXPECT_THROW(ark.Archive(source.c_str(), path.c_str(), progress, 4096), std::runtime_error);
    // KelvorArk removes its unfinished target, whereas an archiver used directly leaves the file
    // to its caller.
    EXPECT_FALSE(std::filesystem::exists(path));
    // The ark is still alive here, so the files must have been closed while the exception passed
    // through, not later by a destructor.
    EXPECT_EQ(ProcSelfEntries("fd"), descriptors);
}
