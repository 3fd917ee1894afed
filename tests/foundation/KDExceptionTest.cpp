// The exception type: code table, construction, deep copies with frames and
// inner chains, classification, and the three text forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KDExceptionText.h"
#include "tests/support/shared/ScopedTimeZone.h"

namespace {

constexpr time_t kWhen = 1609556645;  // 2021-01-02 03:04:05 UTC

// Takes the length from the string itself, so a comparison covers its whole content and not just
// the part before a zero byte.
std::string S(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// origin Reader.cpp:10, one frame, wrapping an inner exception with an HTTP part.
KDException MakeChain() {
    // The inner exception is filled in before the outer one is built. The outer one is returned
    // after this local is gone, so it has to hold a copy, and fields set here later would not
    // reach it.
    KDException inner(xHTTPBadResult, "/src/net/Http.cpp", 77, "", "xHTTPBadResult", nullptr, "bad answer");
    inner.httpStatus = 503;
    inner.httpHeaders = "Retry-After: 5\nServer: x";
    inner.httpBody = "busy";
    // The golden texts print the time of both exceptions, so both get the same fixed moment.
    inner.time = kWhen;
    KDException outer(xFileOpenFailed, "/src/disk/Reader.cpp", 10, "", "xFileOpenFailed", &inner, "cannot open");
    outer.time = kWhen;
    outer.AddStackTrace("/src/disk/Caller.cpp", 20, "");
    return outer;
}

TEST(KDExceptionCodes, TableHasEveryCodeWithItsName) {
    std::set<std::string> names;
    int count = 0;
    // The scan runs past the highest sampled code, 175, and starts at 0, so entries just outside
    // the expected range are counted as well. Codes without an entry give null and are skipped.
    for (int c = 0; c <= 200; ++c) {
        if (const char* n = KDExceptionCodeName(c)) {
            ++count;
            EXPECT_EQ(n[0], 'x') << c;
            // A set refuses a second equal name, so this fails when two codes share one.
            EXPECT_TRUE(names.insert(n).second) << n;
        }
    }
    // Pins the size of the table: adding or removing a code means changing this number.
    EXPECT_EQ(count, 123);
    const struct {
        int code;
        const char* name;
    } samples[] = {{1, "xFailed"},        {5, "xBufferOverflow"},
                   {9, "xHTTPBadResult"}, {26, "xInvalidDesintation"},
                   {90, "xAssertFailed"}, {175, "xConfigBackupFailed"}};
    for (const auto& s : samples) EXPECT_STREQ(KDExceptionCodeName(s.code), s.name);
    for (int gap : {0, 8, 17, 176}) EXPECT_EQ(KDExceptionCodeName(gap), nullptr) << gap;
}

TEST(KDException, ThrowMacrosFillCodeNameOriginAndMessage) {
    try {
        // The CStr goes straight into the %s place, without GetString, so the macro has to turn it
        // into text itself.
        KD_THROW(xFileNotFound, "no file %s (%d)", CStr("a.txt"), 3);
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xFileNotFound);
        EXPECT_EQ(e.name, "xFileNotFound");
        EXPECT_EQ(e.message, "no file a.txt (3)");
        // The stored file may carry the path given to the build, so its last part alone is
        // compared.
        EXPECT_STREQ(ExtractSourceFileName(e.origin.file), "KDExceptionTest.cpp");
        EXPECT_GT(e.origin.line, 0);
        EXPECT_EQ(e.origin.function, "");
        EXPECT_EQ(e.origin.next, nullptr);
        EXPECT_EQ(e.inner, nullptr);
        EXPECT_EQ(e.activityID, 0);
        // Two seconds of slack cover a clock that ticks over between the throw and this check.
        EXPECT_LE(std::abs(e.time - ::time(nullptr)), 2);
    }
    try {
        // This macro takes its text literally: the percent sign followed by a space and a letter
        // must not be read as a conversion.
        KD_THROW_MSG(xFailed, "100% literal");
    } catch (const KDException& e) {
        EXPECT_EQ(e.message, "100% literal");
    }
    try {
        KD_THROW(xFailed, "no arguments: 50%");
    } catch (const KDException& e) {
        EXPECT_EQ(e.message, "no arguments: 50%") << "without arguments the text is the message";
    }
    // A default exception has the code xFailed but an empty name; the name is not looked up from
    // the code.
    const KDException plain;
    EXPECT_EQ(plain.code, xFailed);
    EXPECT_TRUE(plain.name.IsEmpty());
}

TEST(KDException, RethrowAddsFramesOldestFirst) {
    int firstLine = 0;
    try {
        try {
            try {
                KD_THROW_MSG(xFailed, "deep");
            } catch (KDException& e) {
                // Gives the line of the KD_RETHROW directly below, so the two lines must stay next
                // to each other.
                firstLine = __LINE__ + 1;
                KD_RETHROW(e);
            }
        } catch (const KDException& e) {
            // Caught by const reference here and by plain reference above: the macro has to add
            // its frame in both cases.
            KD_RETHROW(e);
        }
    } catch (const KDException& e) {
        ASSERT_NE(e.origin.next, nullptr);
        EXPECT_EQ(e.origin.next->line, firstLine);
        ASSERT_NE(e.origin.next->next, nullptr);
        // The outer rethrow stands further down in this source, so a greater line in the second
        // frame shows that frames are appended at the end rather than put in front.
        EXPECT_GT(e.origin.next->next->line, firstLine);
        EXPECT_EQ(e.origin.next->next->next, nullptr);
        EXPECT_EQ(e.message, "deep");
    }
}

TEST(KDException, CopyIsDeepWithFramesChainTimeAndActivityId) {
    KDException inner2(xSocketTimeout, "c.cpp", 3, "", "xSocketTimeout", nullptr, "timeout");
    KDException inner1(xConnectFailed, "b.cpp", 2, "", "xConnectFailed", &inner2, "connect");
    KDException e(xFailed, "a.cpp", 1, "fn", "xFailed", &inner1, "top");
    for (int i = 0; i < 3; ++i) e.AddStackTrace("f.cpp", 100 + i, "");
    e.time = kWhen;
    e.activityID = 42;
    e.httpHeaders = "H";

    const std::unique_ptr<KDException> copy = e.Copy();
    EXPECT_EQ(copy->time, kWhen);
    EXPECT_EQ(copy->activityID, 42);
    EXPECT_EQ(copy->message, "top");
    EXPECT_EQ(copy->httpHeaders, "H");
    EXPECT_EQ(copy->origin.function, "fn");
    int line = 100;
    for (const _KDStack* f = copy->origin.next.get(); f; f = f->next.get()) EXPECT_EQ(f->line, line++);
    // The counter starts at 100 and rises once per frame, so 103 means exactly three frames were
    // copied; the loop alone would also pass with none.
    EXPECT_EQ(line, 103);
    ASSERT_NE(copy->inner, nullptr);
    ASSERT_NE(copy->inner->inner, nullptr);
    EXPECT_NE(copy->inner.get(), e.inner.get()) << "the chain is copied, not shared";
    EXPECT_EQ(copy->inner->inner->message, "timeout");
    EXPECT_EQ(copy->inner->inner->inner, nullptr);

    // Changes the source after the copy was made. A copy that shared the inner exception would now
    // read "changed".
    e.inner->message = "changed";
    EXPECT_EQ(copy->inner->message, "connect");

    KDException assigned;
    assigned = *copy;
    EXPECT_EQ(assigned.inner->inner->code, xSocketTimeout);
    // Assigning an exception to itself must leave its content in place, which an operator that
    // clears the target before reading the source would not do.
    assigned = assigned;
    EXPECT_EQ(assigned.message, "top");
}

// Either link of the chain can decide the answer: xFailed around xSocketTimeout is a connection
// exception through its inner part, xDNSLookupFailed around xFailed through its outer one. The
// last two rows fall in neither class, so the two answers are not opposites of each other.
TEST(KDException, ClassificationLooksThroughTheInnerChain) {
    const struct {
        KDExceptionCode outer, inner;
        bool connection, nonRetriable;
    } cases[] = {
        {xFailed, xSocketTimeout, true, false},     {xDNSLookupFailed, xFailed, true, false},
        {xFailed, xHTTPRequestFailed, true, false}, {xFailed, xOperationAborted, false, true},
        {xFileTooLarge, xFailed, false, true},      {xFailed, xUnknownEncryptionKey, false, true},
        {xFailed, xHTTPBadResult, false, false},    {xCreateSocketFailed, xFailed, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(KDExceptionCodeName(c.outer) + std::string("/") + KDExceptionCodeName(c.inner));
        KDException inner(c.inner);
        KDException outer(c.outer, "f", 1, "", "", &inner);
        EXPECT_EQ(outer.IsConnectionException(), c.connection);
        EXPECT_EQ(outer.IsNonRetriableException(), c.nonRetriable);
        EXPECT_TRUE(outer.HasNestedException(c.inner));
        // The search begins with the exception it is called on, so looking for its own code gives
        // back its own address and not a nested one.
        EXPECT_EQ(outer.FindNestedException(c.outer), &outer);
    }
    // Here each code stands alone, without an inner exception that could account for the answer.
    for (int code : {2, 4, 6, 43, 56, 57, 60}) EXPECT_TRUE(KDException(KDExceptionCode(code)).IsConnectionException());
    EXPECT_FALSE(KDException(xFailed).HasNestedException(xFileNotFound));
}

TEST(KDException, ActivityIdsAreUniqueAcrossThreads) {
    const long first = KDException::AllocateExceptionActivityID();
    EXPECT_GE(first, 1);
    // The next id is exactly one higher because no other thread of this test allocates yet; the
    // threads start further down.
    EXPECT_EQ(KDException::AllocateExceptionActivityID(), first + 1);

    constexpr int kThreads = 8, kEach = 1000;
    std::vector<std::vector<long>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends to its own vector, and the outer vector has its full size before the
        // first thread starts, so no lock is needed. The index is captured by value because the
        // loop goes on changing it.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(KDException::AllocateExceptionActivityID());
        });
    }
    for (auto& t : threads) t.join();
    std::set<long> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    // Eight threads with 1000 ids each must leave 8000 different values; an id given out twice
    // would make the set smaller.
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
    // The two ids taken before the threads started must not come up again.
    EXPECT_GT(*all.begin(), first + 1);
}

TEST(KDExceptionText, DetailedFormGolden) {
    // The text prints local time, so the zone is set before formatting and holds until the end of
    // the test.
    ScopedTimeZone zone("UTC");
    const KDException e = MakeChain();
    // The context line stands once, above the first exception, and is not repeated for the inner
    // one. The origin is cut to its file name, while the added frame keeps its whole path.
    EXPECT_EQ(S(FormatExceptionDetailed(etError, &e, "while reading")),
              "Error Details (Kelvor Disk Vantrel 3.32.0 Linux Console x64)\n"
              "------------------------\n"
              "while reading\n"
              "Exception Code: xFileOpenFailed (15)\n"
              "Time: 01/02/21 03:04:05 (GMT+0)\n"
              "Detailed Message: cannot open\n"
              "Error Location: Reader.cpp:10 \n"
              "   via /src/disk/Caller.cpp:20 \n"
              "-- Inner Exception: --\n"
              "Exception Code: xHTTPBadResult (9)\n"
              "Time: 01/02/21 03:04:05 (GMT+0)\n"
              "Detailed Message: bad answer\n"
              "HTTP Result Code: 503\n"
              "HTTP Headers:\n"
              "Retry-After: 5\nServer: x\n"
              "HTTP Body:\n"
              "busy\n"
              "Error Location: Http.cpp:77 \n");
}

TEST(KDExceptionText, DetailedFormVariants) {
    // With EST5, five hours behind UTC, 03:04:05 on January 2 becomes 22:04:05 on January 1, so
    // the date has to shift together with the hour.
    ScopedTimeZone zone("EST5");
    KDException e(xHTTPBadResult, "x.cpp", 1, "", "xHTTPBadResult");
    e.time = kWhen;
    const std::string warning = S(FormatExceptionDetailed(etWarning, &e, nullptr));
    EXPECT_EQ(warning.rfind("Warning Details", 0), 0u);
    EXPECT_NE(warning.find("Time: 01/01/21 22:04:05 (GMT-5)\n"), std::string::npos) << warning;
    // An exception without a message gets no message line at all, rather than an empty one.
    EXPECT_EQ(warning.find("Detailed Message"), std::string::npos);
    EXPECT_NE(warning.find("HTTP Result Code: 0\nHTTP Headers:\n\nHTTP Body:\n\n"), std::string::npos)
        << "code 9 always shows its HTTP part";
    EXPECT_EQ(S(FormatExceptionDetailed(etInformational, &e, nullptr)).rfind("Informational Details", 0), 0u);

    // Another code than 9 shows its HTTP status when one is set, after the server's own code and
    // message.
    KDException server(xAccessDenied, "y.cpp", 2, "", "xAccessDenied");
    server.serverCode = "AccessDenied";
    server.serverMessage = "No";
    server.httpStatus = 403;
    EXPECT_NE(S(FormatExceptionDetailed(etError, &server, nullptr))
                  .find("Server Error Code: AccessDenied\nDetailed Server Message: No\nHTTP Result Code: 403\n"),
              std::string::npos);
    // Neither code 9 nor a single HTTP field is set here, so the whole HTTP part is left out.
    KDException quiet(xFailed, "z.cpp", 3, "", "xFailed");
    EXPECT_EQ(S(FormatExceptionDetailed(etError, &quiet, nullptr)).find("HTTP"), std::string::npos);
}

TEST(KDExceptionText, FlatFormGolden) {
    ScopedTimeZone zone("UTC");
    const KDException e = MakeChain();
    // Each exception of the chain repeats the severity and the context. Line breaks become bars,
    // so the two headers read "Retry-After: 5|Server: x", and the locations keep their full paths.
    // The last argument asks for the location part.
    EXPECT_EQ(S(FormatExceptionFlat(etWarning, &e, "ctx", true)),
              "[WARNING]: [ctx] [Code: xFileOpenFailed] [Time: Sat Jan  2 03:04:05 2021] [Message: cannot open] "
              "[Location: /src/disk/Reader.cpp:10 |/src/disk/Caller.cpp:20 |]"
              "[WARNING]: [ctx] [Code: xHTTPBadResult] [Time: Sat Jan  2 03:04:05 2021] [Message: bad answer] "
              "[HTTP Code: 503] [Headers: Retry-After: 5|Server: x] [Body: busy]"
              "[Location: /src/net/Http.cpp:77 |]");
    KDException server(xAccessDenied, "y.cpp", 2, "", "xAccessDenied", nullptr, "line1\nline2");
    server.time = kWhen;
    server.serverCode = "AccessDenied";
    server.serverMessage = "No";
    // With the last argument false the location is missing, and a null context leaves out its
    // brackets.
    EXPECT_EQ(S(FormatExceptionFlat(etError, &server, nullptr, false)),
              "[ERROR]: [Code: xAccessDenied] [Time: Sat Jan  2 03:04:05 2021] [Message: line1|line2] "
              "[Server Code: AccessDenied] [Server Message: No]");
    EXPECT_EQ(S(FormatExceptionFlat(etInformational, &server, nullptr, false)).rfind("[INFO]: ", 0), 0u);
}

TEST(KDExceptionText, BasicFormAndHelpers) {
    const KDException e = MakeChain();
    EXPECT_EQ(S(FormatExceptionBasic(&e)), "xFileOpenFailed - cannot open\nxHTTPBadResult - bad answer\n");
    const KDException bare(xFailed, "f", 1, "", "xFailed");
    // Without a message the separating dash is dropped as well.
    EXPECT_EQ(S(FormatExceptionBasic(&bare)), "xFailed\n");
    EXPECT_STREQ(ExtractSourceFileName("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(ExtractSourceFileName("c.cpp"), "c.cpp");
    // Nothing follows the last slash, so the result is an empty string and not the folder's name.
    EXPECT_STREQ(ExtractSourceFileName("dir/"), "");
    EXPECT_EQ(KelvorSubstitute("same"), "same");
    // The substitution takes a pointer it may write through, so it works on a copy and the
    // constant original stays available for comparison.
    KDException copy(e);
    KelvorSubstitute(&copy);
    EXPECT_EQ(S(FormatExceptionBasic(&copy)), S(FormatExceptionBasic(&e)));
}

}  // namespace
