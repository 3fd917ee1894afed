// The debug log: level gating, the file's line form and safety, exception
// reports on every path, the trace of new exceptions, and the hooks.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/support/shared/DebugLogFixture.h"

namespace {

// True when text starts with the time prefix "HH:MM:SS: ".
bool HasTimePrefix(const std::string& text) {
    // A 'd' stands for one digit and other characters stand for themselves. The form is ten
    // characters long, which is why the tests read a line's own text from offset 10.
    const char* form = "dd:dd:dd: ";
    if (text.size() < std::strlen(form)) return false;
    for (size_t i = 0; form[i] != '\0'; ++i) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (form[i] == 'd' ? !digit : text[i] != form[i]) return false;
    }
    return true;
}

// The hook gets the line at all three levels, while the file is written at level 5 and not at 3 or
// 4. The text passed in has no line break; one is added on the way.
TEST_F(DebugLogTest, LevelGatesTheFileButNotTheHook) {
    const struct {
        int level;
        bool written;
    } cases[] = {{3, false}, {4, false}, {5, true}};
    for (const auto& c : cases) {
        std::filesystem::remove(logPath);
        // The hook's record carries over between cases, so it is emptied to make the count of one
        // refer to this call alone.
        hooks->lines.clear();
        kelvorDebugLevel = c.level;
        EXPECT_EQ(ExternDebugPrint("%d files", 3), 0);
        ASSERT_EQ(hooks->lines.size(), 1u) << c.level;
        EXPECT_EQ(hooks->lines[0], "3 files\n") << c.level;
        if (c.written) {
            const std::string log = LogText();
            EXPECT_TRUE(HasTimePrefix(log)) << log;
            EXPECT_EQ(log.substr(10), "3 files\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(logPath)) << c.level;
        }
    }
}

// Two equal lines must both be found, which shows that the second call appends instead of
// truncating. The mode check demands read and write for the owner and nothing for group or others.
TEST_F(DebugLogTest, FileIsPrivateAndAppended) {
    kelvorDebugLevel = 5;
    ExternDebugPrint("%d files", 3);
    ExternDebugPrint("%d files", 3);
    struct stat info {};
    ASSERT_EQ(stat(logPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(CountOf(LogText(), "3 files\n"), 2u);
}

TEST_F(DebugLogTest, FileIsNeverWrittenThroughASymbolicLink) {
    kelvorDebugLevel = 5;
    ExternDebugPrint("first");  // creates the directories
    std::filesystem::remove(logPath);
    const std::string target = logPath + ".target";
    { std::ofstream(target) << ""; }
    // The link takes the log's own path, so a writer that followed it would make the empty target
    // grow.
    std::filesystem::create_symlink(target, logPath);
    ExternDebugPrint("through the link");
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    EXPECT_EQ(hooks->lines.back(), "through the link\n") << "the hook still gets the line";
}

TEST_F(DebugLogTest, SixteenThreadsNeverTearLines) {
    kelvorDebugLevel = 5;
    constexpr int kThreads = 16;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter and length, for example 130 times 'd' for thread 3,
            // so a line mixed from two threads cannot match the expected filler.
            const std::string filler(100 + t * 10, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                ExternDebugPrint("thread %d line %d %s", t, i, filler.c_str());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::istringstream lines(LogText());
    std::vector<int> seen(kThreads, 0);
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(HasTimePrefix(line)) << line;
        int t = -1;
        int i = -1;
        // The longest filler is 250 characters, and the width of 399 in the format leaves room for
        // the terminator.
        char filler[400] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + 10, "thread %d line %d %399s", &t, &i, filler), 3) << line;
        // This has to stop the test on failure, because t is used as an index into seen next.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // seen[t] holds the line number expected next from thread t, so a lost, repeated or
        // swapped line fails here.
        EXPECT_EQ(i, seen[t]++) << "lines of one thread stay in order";
        EXPECT_EQ(filler, std::string(100 + t * 10, static_cast<char>('a' + t))) << line;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kLines);
    EXPECT_EQ(hooks->lines.size(), static_cast<size_t>(kThreads * kLines));
}

// The home directory counts only for a user other than root, and only when it is neither null nor
// empty. Otherwise the path under /var/log is used.
TEST(DebugLogPath, Rule) {
    const struct {
        uid_t uid;
        const char* home;
        const char* path;
    } cases[] = {
        {0, "/root", "/var/log/kelvordiskserver.log"},
        {1000, nullptr, "/var/log/kelvordiskserver.log"},
        {1000, "", "/var/log/kelvordiskserver.log"},
        {1000, "/home/u", "/home/u/.kelvordisk/kelvordiskserver.log"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(DebugLogPathFor(c.uid, c.home).GetString(), c.path);
    }
}

// Gives the tests an exception that has really passed through KD_THROW. At level 5 the throw is
// itself traced, so callers set the level before calling this.
KDException MakeFailure() {
    try {
        KD_THROW(xFileNotFound, "no file %s", "a.txt");
    } catch (KDException& e) {
        return e;
    }
    return KDException();
}

// At level 3 the report reaches the system log, the event hook and the service reporter but no
// file. The system log gets the exception's name and own message, while the other two get the
// caller's formatted text.
TEST_F(DebugLogTest, ExceptionReportAtDefaultLevel) {
    kelvorDebugLevel = 3;
    const KDException failure = MakeFailure();
    ExternDebugPrintException(etError, failure, "copying %s", "a.txt");

    ASSERT_EQ(sysLog->notices.size(), 1u);
    EXPECT_EQ(sysLog->notices[0], "xFileNotFound - no file a.txt\n");
    ASSERT_EQ(hooks->events.size(), 1u);
    EXPECT_EQ(hooks->events[0].type, etError);
    EXPECT_EQ(hooks->events[0].code, xFileNotFound);
    EXPECT_EQ(hooks->events[0].text, "copying a.txt");
    ASSERT_EQ(service->reports.size(), 1u);
    EXPECT_EQ(service->reports[0].text, "copying a.txt");
    EXPECT_FALSE(std::filesystem::exists(logPath));
}

TEST_F(DebugLogTest, ExceptionReportAtTraceLevelWritesTheDetailedForm) {
    // The exception is made at level 3 because at level 5 its trace would come first in the log,
    // and the check at offset 10 would not find the report.
    kelvorDebugLevel = 3;
    const KDException failure = MakeFailure();
    kelvorDebugLevel = 5;
    ExternDebugPrintException(etError, failure, "copying %s", "a.txt");
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "Error Details ("), 1u) << log;
    EXPECT_EQ(CountOf(log, "copying a.txt\n"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Exception Code: xFileNotFound (19)"), 1u) << log;
    EXPECT_TRUE(HasTimePrefix(log)) << log;
    EXPECT_EQ(log.compare(10, 14, "Error Details "), 0) << log;
    EXPECT_EQ(sysLog->notices.size(), 1u);
}

// A trace belongs to the creation of an exception. The rethrow and the explicit copy below must
// add none, so level 5 gives exactly one and level 4 gives none.
TEST_F(DebugLogTest, TraceOnlyForNewExceptions) {
    const struct {
        int level;
        size_t traces;
    } cases[] = {{4, 0}, {5, 1}};
    for (const auto& c : cases) {
        hooks->lines.clear();
        std::filesystem::remove(logPath);
        kelvorDebugLevel = c.level;
        try {
            try {
                KD_THROW(xFileNotFound, "no file %s", "b.txt");
            } catch (KDException& e) {
                KD_RETHROW(e);  // a copy: not traced again
            }
        } catch (KDException& e) {
            const KDException copy(e);
            EXPECT_EQ(copy.code, xFileNotFound);
        }
        size_t traced = 0;
        // The trace goes to the hook as well as the file, so it is counted in both places.
        for (const std::string& line : hooks->lines) traced += CountOf(line, "Exception thrown");
        EXPECT_EQ(traced, c.traces) << c.level;
        EXPECT_EQ(CountOf(LogText(), "Exception thrown"), c.traces) << c.level;
        if (c.traces > 0) {
            EXPECT_EQ(CountOf(LogText(), "Warning Details ("), 1u);
            EXPECT_EQ(CountOf(LogText(), "Detailed Message: no file b.txt"), 1u);
        }
    }
}

TEST_F(DebugLogTest, PrintExceptionWritesStandardOutputAndSystemLog) {
    const KDException failure = MakeFailure();
    testing::internal::CaptureStdout();
    PrintException(etWarning, failure, "while %s", "testing");
    const std::string out = testing::internal::GetCapturedStdout();
    // A search with rfind from position 0 can match only at the start, so this tests how the
    // output begins.
    EXPECT_EQ(out.rfind("\n--------EXCEPTION----------\nMessage: while testing\nWarning Details (", 0), 0u) << out;
    EXPECT_EQ(CountOf(out, "Detailed Message: no file a.txt\n"), 1u);
    ASSERT_EQ(sysLog->notices.size(), 1u);
    EXPECT_EQ(sysLog->notices[0], "xFileNotFound - no file a.txt\n");
}

// The secrets arrive as headers, a URL parameter, an XML element and part of an exception message.
// What all receivers got is joined into one text, so a leak through a single one fails the test.
// The last two checks make sure that neighbouring values survive the masking.
TEST_F(DebugLogTest, SecretsNeverLeave) {
    kelvorDebugLevel = 5;
    ExternDebugPrint("request headers: %s", "Host: b\nAuthorization: AWS AKID:s3cr3tsig\n");
    ExternDebugPrint("login ticket=%s&id=%d", "T1CKET", 4);
    NotifySysLog("settings <password modified=\"1\">hunter2</password>");
    // Here the secret sits in the exception's own message, which reaches the system log by a
    // different way than the formatted arguments.
    KDException failure(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr,
                        "denied for Signature=abcdef");
    ExternDebugPrintException(etError, failure, "with x-amz-security-token: %s", "TOKENVALUE");

    std::string everything = LogText();
    for (const std::string& line : hooks->lines) everything += line;
    for (const RecordedException& e : hooks->events) everything += e.text;
    for (const RecordedException& e : service->reports) everything += e.text;
    for (const std::string& notice : sysLog->notices) everything += notice;
    for (const char* secret : {"s3cr3tsig", "T1CKET", "hunter2", "abcdef", "TOKENVALUE"}) {
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret << "\n" << everything;
    }
    EXPECT_NE(everything.find("id=4"), std::string::npos) << "other values stay";
    EXPECT_NE(everything.find("Host: b"), std::string::npos) << "other headers stay";
}

TEST_F(DebugLogTest, HooksReachedOnlyWhenRegistered) {
    kelvorDebugLevel = 3;
    ExternClearException(12);
    EXPECT_EQ(hooks->cleared, std::vector<int>{12});

    // The fixture still holds the old receivers, so their records can be read after they are
    // unregistered and must not have grown.
    SetEventHooks(nullptr);
    SetServiceReporter(nullptr);
    ExternDebugPrint("nobody listens");
    ExternDebugPrintException(etError, MakeFailure(), "nobody listens");
    ExternClearException(13);
    EXPECT_TRUE(hooks->lines.empty());
    EXPECT_TRUE(hooks->events.empty());
    EXPECT_TRUE(service->reports.empty());
    EXPECT_EQ(hooks->cleared, std::vector<int>{12});
    EXPECT_EQ(sysLog->notices.size(), 1u) << "the system log does not depend on the hooks";
}

// A receiver that fails must not fail the code that reports.
TEST_F(DebugLogTest, FailingReceiversAreContained) {
    // The receivers throw a standard exception, a KDException and a plain int, so handling just
    // one family of types would not be enough.
    struct Throwing : KEventHooks {
        void OnDebugPrint(const char*) override { throw std::runtime_error("hook"); }
        void OnException(ExceptionType, const KDException&, const char*) override { throw KDException(); }
        void OnClearException(int) override { throw 1; }
    };
    struct ThrowingSink : KSysLogSink {
        void Notice(const char*) override { throw std::runtime_error("sink"); }
    };
    SetEventHooks(std::make_shared<Throwing>());
    SetSysLogSink(std::make_shared<ThrowingSink>());
    EXPECT_NO_THROW(ExternDebugPrint("x"));
    EXPECT_NO_THROW(ExternDebugPrintException(etError, MakeFailure(), "x"));
    EXPECT_NO_THROW(ExternClearException(1));
    // The fixture's service reporter stays registered. Of the three calls only
    // ExternDebugPrintException reports to it, which gives one report although the hook and the
    // sink both threw.
    EXPECT_EQ(service->reports.size(), 1u) << "later receivers still run";
}

}  // namespace
