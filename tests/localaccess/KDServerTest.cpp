// The server side of the view: routing by prefix, the access-log ring, the
// range parser and the page template engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/CStr.h"
#include "localaccess/HTMLTemplateHelper.h"
#include "localaccess/KDClient.h"
#include "localaccess/KDServer.h"
#include "tests/support/disk/MemoryDisk.h"

namespace {

struct Route {
    const char* path;
    bool matched;
    const char* prefix;
    int disk;  // index into the disks, -1 for none
};

TEST(KDServerRouting, LongestPrefixWinsAndUnmatchedPathsUseTheFirstDisk) {
    KDServer server(10);
    MemoryDisk photos, photos2;
    // Added shorter first: the list must still try "/Photos2" before "/Photos".
    server.AddKelvorDisk(&photos, "/Photos", false);
    server.AddKelvorDisk(&photos2, "/Photos2", true);
    KelvorDiskAPI* disks[] = {&photos, &photos2};
    // A prefix matches only where a path component ends: "/Photos" takes "/Photos" and
    // "/Photos/a.jpg" but not "/Photosx", which falls through to the first entry in the list,
    // "/Photos2", hence disk 1.
    const Route routes[] = {
        {"/Photos2/a.jpg", true, "/Photos2", 1},
        {"/Photos/a.jpg", true, "/Photos", 0},
        {"/Photos", true, "/Photos", 0},
        {"/Photos2", true, "/Photos2", 1},
        {"/Photosx", false, "", 1},
        {"/", false, "", 1},
    };
    for (const Route& r : routes) {
        // Starts with text in it, so a path that matches nothing must actively empty the prefix to
        // pass.
        CStr prefix = "stale";
        KelvorDiskAPI* disk = nullptr;
        bool flag = false;
        EXPECT_EQ(server.CheckSkipPrefix(r.path, prefix, disk, flag), r.matched) << r.path;
        EXPECT_STREQ(prefix.GetString(), r.prefix) << r.path;
        // Unmatched paths take the first entry in list order (the longest prefix).
        EXPECT_EQ(disk, disks[r.disk]) << r.path;
        // The flag given at registration travels with the chosen disk, also on the unmatched
        // fallback: "/Photosx" returns false yet sets the flag, because it lands on photos2.
        EXPECT_EQ(flag, disk == &photos2) << r.path;
    }
}

TEST(KDServerRouting, EmptyListRoutesNowhereAndRemovalDropsEveryEntryOfADisk) {
    KDServer server(10);
    CStr prefix;
    // A non-null pointer that is only compared, together with a flag that starts true, shows that
    // the call resets both outputs when no disk is registered.
    KelvorDiskAPI* disk = reinterpret_cast<KelvorDiskAPI*>(&server);
    bool flag = true;
    EXPECT_FALSE(server.CheckSkipPrefix("/Photos/a", prefix, disk, flag));
    EXPECT_EQ(disk, nullptr);
    EXPECT_FALSE(flag);

    MemoryDisk a, b;
    server.AddKelvorDisk(&a, "/A", false);
    server.AddKelvorDisk(&b, "/B", false);
    // The same disk under a second prefix, with another disk registered in between; one removal
    // has to drop both entries.
    server.AddKelvorDisk(&a, "/A1", false);
    server.RemoveKelvorDisk(&a);
    EXPECT_FALSE(server.CheckSkipPrefix("/A1/x", prefix, disk, flag));
    // With b as the only entry left, the unmatched "/A1/x" falls back to it.
    EXPECT_EQ(disk, &b);
    EXPECT_TRUE(server.CheckSkipPrefix("/B/x", prefix, disk, flag));
}

TEST(KDServerRouting, AnEmptyPrefixMatchesEveryPathAfterLongerOnes) {
    KDServer server(10);
    MemoryDisk all, docs;
    server.AddKelvorDisk(&all, "", false);
    server.AddKelvorDisk(&docs, "/Docs", false);
    CStr prefix;
    KelvorDiskAPI* disk = nullptr;
    bool flag = false;
    EXPECT_TRUE(server.CheckSkipPrefix("/Docs/x", prefix, disk, flag));
    EXPECT_EQ(disk, &docs);
    // The empty prefix counts as a real match and returns true. The fallback for unmatched paths
    // also yields an empty prefix, so only the return value tells the two apart.
    EXPECT_TRUE(server.CheckSkipPrefix("/Other/x", prefix, disk, flag));
    EXPECT_EQ(disk, &all);
    EXPECT_STREQ(prefix.GetString(), "");
}

// Counts line ends, which equals the number of log entries because each entry is closed by one;
// text after the last line end would not count.
int Lines(const CStr& text) {
    int lines = 0;
    for (const char* at = text.GetString(); *at; ++at) lines += *at == '\n';
    return lines;
}

TEST(KDServerLog, RingKeepsMaxPlusOneNewestFirstAndClearReusesRecords) {
    KDServer server(100);
    // 150 entries go into a ring that holds 101, so 0 to 48 are overwritten and 49 to 149 remain.
    for (int i = 0; i < 150; ++i) server.AddLogEntry(1000 + i, CStr::FormatStatic("line %d", i));
    const CStr data = server.GetLogData(false);
    EXPECT_EQ(Lines(data), 101);
    const std::string text = data.GetString();
    EXPECT_LT(text.find("|line 149\n"), text.find("|line 148\n"));
    EXPECT_EQ(text.find("|line 48\n"), std::string::npos);
    EXPECT_NE(text.find("|line 49\n"), std::string::npos);
    // asctime form without its own line end: "Thu Jan  1 00:16:40 1970|line 0".
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first.find('|'), 24u) << first;

    // Passing true returns the full text first and clears afterwards, so this answer still has all
    // 101 lines.
    EXPECT_EQ(Lines(server.GetLogData(true)), 101);
    EXPECT_EQ(server.LogEntryCount(), 0);
    EXPECT_STREQ(server.GetLogData(false).GetString(), "");
    // After the clear, a new entry must appear alone, without text left over from earlier records.
    server.AddLogEntry(5, "again");
    EXPECT_EQ(Lines(server.GetLogData(false)), 1);
    EXPECT_NE(std::string(server.GetLogData(false).GetString()).find("|again\n"), std::string::npos);
}

TEST(KDServerToken, SixteenLowerCaseHexDigitsFixedPerServer) {
    // Both servers get the same argument, so differing tokens show that the token does not follow
    // from it.
    KDServer one(1), two(1);
    const std::string token = one.RequestToken().GetString();
    ASSERT_EQ(token.size(), 16u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(token, one.RequestToken().GetString());
    EXPECT_NE(token, two.RequestToken().GetString());
}

// For an honoured range a length of -1 means open-ended. In refused rows start and length are
// placeholders that the test does not compare.
struct RangeCase {
    const char* header;
    bool honoured;
    int64_t start;
    int64_t length;
};

TEST(ParseRangeHeader, OnlyOneFirstLastRangeIsHonoured) {
    // Both ends are inclusive, so 0-99 is 100 bytes and 5-5 is one. The twenty nines exceed 64
    // bits and must be refused, while the last row lies just past 32 bits and must keep its full
    // value.
    const RangeCase cases[] = {
        {"bytes=0-99", true, 0, 100},
        {"bytes=900-", true, 900, -1},
        {"bytes=5-5", true, 5, 1},
        {"bytes=0-5,10-20", false, -1, -1},
        {"bytes=-100", false, -1, -1},
        {"bytes=5-2", false, -1, -1},
        {"bytes=100", false, -1, -1},
        {"bytes 0-99", false, -1, -1},
        {"bytes=x-9", false, -1, -1},
        {"bytes=99999999999999999999-", false, -1, -1},
        {"bytes=4294967296-4294967305", true, 4294967296LL, 10},
    };
    for (const RangeCase& c : cases) {
        // No row expects 7, so an output the parser failed to write shows up as a mismatch.
        int64_t start = 7, length = 7;
        EXPECT_EQ(ParseRangeHeader(c.header, &start, &length), c.honoured) << c.header;
        if (c.honoured) {
            EXPECT_EQ(start, c.start) << c.header;
            EXPECT_EQ(length, c.length) << c.header;
        }
    }
}

// Expands the section between the two marks once per row and returns the whole page. With no rows
// the section is never iterated, yet text without marks still comes out whole.
std::string Fill(const char* templ, const std::vector<std::vector<std::pair<const char*, const char*>>>& rows) {
    CStr out;
    HTMLTemplateHelper helper(out);
    helper.StartTemplate(templ, "<!--s-->", "<!--e-->");
    for (const auto& row : rows) {
        // A new set for each row, so a value from one row cannot leak into the next.
        CStr variables;
        for (const auto& [name, value] : row) variables.SetKV(name, value);
        helper.IterateTemplate(variables);
    }
    // The output is read only after this call, which ends the sequence of start, one iteration per
    // row, finish.
    helper.FinishTemplate();
    return out.GetString();
}

TEST(HTMLTemplateHelper, RepeatsTheSectionAndReplacesVariables) {
    EXPECT_EQ(Fill("head<!--s-->[%%%a%%%|%%%b%%%]<!--e-->tail", {{{"a", "1"}, {"b", "2"}}, {{"a", "x"}, {"b", ""}}}),
              "head<!--s-->[1|2][x|]<!--e-->tail");
}

TEST(HTMLTemplateHelper, UndefinedVariableIsNothingAndUnclosedMarkCopiesTheRest) {
    EXPECT_EQ(Fill("<!--s-->a%%%missing%%%b<!--e-->", {{}}), "<!--s-->ab<!--e-->");
    // Marks pair up from the left: the first two enclose x, and the third has no partner, so it is
    // copied as it stands.
    EXPECT_EQ(Fill("<!--s-->a%%%x%%%b%%%c<!--e-->", {{{"x", "X"}}}), "<!--s-->aXb%%%c<!--e-->");
    // A closing mark past the section's end does not count.
    EXPECT_EQ(Fill("<!--s-->a%%%b<!--e-->%%%", {{}}), "<!--s-->a%%%b<!--e-->%%%");
    EXPECT_EQ(Fill("no markers %%%x%%%", {}), "no markers %%%x%%%");
}

}  // namespace
