// Text operations of CStr: substrings, removal, search, comparison, replacing,
// trimming and the free operators, at their boundaries.
#include <gtest/gtest.h>

#include <string>

#include "foundation/CStr.h"
#include "foundation/KDException.h"

namespace {

// The count is passed because NUL bytes inside p belong to the text: "ab\0cd" with n = 5 keeps the
// two characters after the NUL. n must not exceed the bytes p points to.
CStr Bytes(const char* p, unsigned n) {
    CStr s;
    s.CoreAddChars(p, n);
    return s;
}

// Copies by stored length, not up to the first NUL, so a comparison also notices inner NULs and a
// wrong length.
std::string Text(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

TEST(CStrText, RemovalAtTheEdges) {
    const struct {
        const char* what;
        // Lambdas without captures convert to this plain function pointer, which lets one table
        // hold calls with different parameters.
        void (*op)(CStr&);
        const char* want;
    } cases[] = {
        {"RemoveLeft 0", [](CStr& s) { s.RemoveLeft(0); }, "abcdef"},
        {"RemoveLeft 2", [](CStr& s) { s.RemoveLeft(2); }, "cdef"},
        {"RemoveLeft all", [](CStr& s) { s.RemoveLeft(6); }, ""},
        {"RemoveLeft more", [](CStr& s) { s.RemoveLeft(60); }, ""},
        {"RemoveRight 0", [](CStr& s) { s.RemoveRight(0); }, "abcdef"},
        {"RemoveRight 2", [](CStr& s) { s.RemoveRight(2); }, "abcd"},
        {"RemoveRight all", [](CStr& s) { s.RemoveRight(6); }, ""},
        {"RemoveMiddle inside", [](CStr& s) { s.RemoveMiddle(1, 2); }, "adef"},
        {"RemoveMiddle to end", [](CStr& s) { s.RemoveMiddle(2, 4); }, "ab"},
        {"RemoveMiddle past end", [](CStr& s) { s.RemoveMiddle(2, 0xFFFFFFFFu); }, "ab"},
        {"RemoveMiddle at length empties", [](CStr& s) { s.RemoveMiddle(6, 1); }, ""},
        {"RemoveMiddle 0 bytes", [](CStr& s) { s.RemoveMiddle(1, 0); }, "abcdef"},
        {"TruncateAt length", [](CStr& s) { s.TruncateAt(6); }, "abcdef"},
        {"TruncateAt beyond", [](CStr& s) { s.TruncateAt(100); }, "abcdef"},
        {"TruncateAt 3", [](CStr& s) { s.TruncateAt(3); }, "abc"},
        {"LTrim set", [](CStr& s) { s.LTrim("ba"); }, "cdef"},
        {"Trim set", [](CStr& s) { s.Trim("fe"); }, "abcd"},
        {"Trim all", [](CStr& s) { s.Trim("abcdef"); }, ""},
        {"InsertAt middle", [](CStr& s) { s.InsertAt(3, "XY"); }, "abcXYdef"},
        {"InsertAt length appends", [](CStr& s) { s.InsertAt(6, "!"); }, "abcdef!"},
        {"InsertAt past length ignored", [](CStr& s) { s.InsertAt(7, "!"); }, "abcdef"},
        {"InsertAt null ignored", [](CStr& s) { s.InsertAt(0, nullptr); }, "abcdef"},
        {"AddStringAtLeft", [](CStr& s) { s.AddStringAtLeft(">"); }, ">abcdef"},
        {"AddChars", [](CStr& s) { s.AddChars("0123", 1, 2); }, "abcdef12"},
        {"Capitalize", [](CStr& s) { s.Capitalize(); }, "Abcdef"},
    };
    // Position 6, the length, means something different per method: RemoveMiddle empties the
    // string, InsertAt appends and TruncateAt changes nothing. In the row with count 0xFFFFFFFF, a
    // 32-bit pos + count would wrap to 1, so the count has to be clipped against what remains.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CStr s("abcdef");
        c.op(s);
        EXPECT_EQ(Text(s), c.want);
    }
}

TEST(CStrText, TrimDefaultsToBlanksAndCounts) {
    CStr s("  a b  ");
    // A null set stands for blanks, and the result is the number of characters removed. LTrim
    // takes the two leading blanks, which leaves two trailing ones for Trim to count; the blank
    // between the letters stays.
    EXPECT_EQ(s.LTrim(nullptr), 2);
    EXPECT_EQ(s.Trim(nullptr), 2);
    EXPECT_EQ(s, "a b");
}

TEST(CStrText, SubstringsAtTheEdges) {
    const CStr s("abcdef");
    const struct {
        unsigned pos, count;
        const char* want;
    } middles[] = {{0, 3, "abc"}, {4, 10, "ef"}, {6, 1, ""}, {7, 1, ""}, {2, 0, ""}, {0, 0xFFFFFFFFu, "abcdef"}};
    for (const auto& m : middles) {
        SCOPED_TRACE(m.pos);
        // Filled beforehand so that the rows expecting "" prove the output is overwritten even
        // when nothing is selected.
        CStr out("old");
        s.GetMiddle(m.pos, m.count, out);
        EXPECT_EQ(out, m.want);
    }
    CStr right;
    s.GetRight(2, right);
    EXPECT_EQ(right, "ef");
    s.GetRight(6, right);
    // Compares addresses, not characters: asking for the full length or more must hand out the
    // same buffer instead of a new one.
    EXPECT_EQ(right.GetString(), s.GetString()) << "the whole string is a shared copy";
    s.GetRight(60, right);
    EXPECT_EQ(right.GetString(), s.GetString());
    CStr left;
    s.GetLeft(2, left);
    EXPECT_EQ(left, "ab");

    CStr self("abcdef");
    // Source and destination are one object, so the source text has to stay readable until the
    // three characters from index 1 are taken.
    self.GetMiddle(1, 3, self);
    EXPECT_EQ(self, "bcd");
}

TEST(CStrText, FindBoundaries) {
    const CStr s("abcabc");
    EXPECT_EQ(s.Find("bc", 0), 1);
    // Results count from the beginning of the string, not from the start index: starting at 2
    // skips the match at 1 and returns 4. From 5 only "c" is left, too short for the pattern.
    EXPECT_EQ(s.Find("bc", 2), 4);
    EXPECT_EQ(s.Find("bc", 5), -1);
    EXPECT_EQ(s.Find("a", 6), -1) << "non-zero start at the length";
    EXPECT_EQ(s.Find("", 0), 0);
    EXPECT_EQ(s.Find(static_cast<const char*>(nullptr), 0), -1);
    EXPECT_EQ(CStr().Find("x", 0), -1);
    EXPECT_EQ(s.FindNoCase("BCA", 0), 1);
    EXPECT_TRUE(s.ContainsNoCase("CAB"));
    EXPECT_FALSE(s.Contains("CAB"));
    EXPECT_EQ(s.Find('c', 3), 5);
    EXPECT_EQ(s.Find('c', 6), -1);
    EXPECT_EQ(s.Find('\0', 0), 6) << "NUL finds the terminator";

    const CStr withNul = Bytes("ab\0cd", 5);
    EXPECT_EQ(withNul.Find("cd", 0), -1) << "the search stops at the first NUL";
    // A character search does look at the NUL bytes, so it returns the inner one at 2 and not the
    // terminator at 5.
    EXPECT_EQ(withNul.Find('\0', 0), 2);

    EXPECT_EQ(s.ReverseFind('a'), 3);
    // The second argument is the index where the backward walk begins, and 0xFFFFFFFF means the
    // end. Starting at 2 passes over the 'a' at 3 and reaches the one at 0. The length itself, 6,
    // is not clipped and gives -1, although 'c' stands at 5.
    EXPECT_EQ(s.ReverseFind('a', 0xFFFFFFFFu), 3);
    EXPECT_EQ(s.ReverseFind('a', 2), 0);
    EXPECT_EQ(s.ReverseFind('c', 5), 5);
    EXPECT_EQ(s.ReverseFind('c', 6), -1);
    EXPECT_EQ(s.ReverseFind('z'), -1);
    EXPECT_EQ(CStr().ReverseFind('a'), -1);
}

TEST(CStrText, EqualityCoversInnerNulsAndWholeLength) {
    // a and c differ only behind the NUL, and d is a shortened by one byte, so equality must check
    // the length as well as the bytes past the NUL.
    const CStr a = Bytes("ab\0cd", 5), b = Bytes("ab\0cd", 5), c = Bytes("ab\0ce", 5), d = Bytes("ab\0c", 4);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(a == d);
    EXPECT_TRUE(a != c);
    EXPECT_FALSE(a == "ab") << "a text compares by its strlen against the whole length";
    EXPECT_EQ(a.Compare("ab"), 0) << "Compare stops at the first NUL";
    // Ordering stops at the first NUL as Compare does and sees "ab" on both sides, so a is not
    // less than c even though 'd' comes before 'e'. Unequal strings may therefore have no order
    // between them.
    EXPECT_FALSE(a < c);
    EXPECT_FALSE(CStr("x") == static_cast<const char*>(nullptr));
    EXPECT_TRUE(CStr() == "");
    EXPECT_TRUE("abc" == CStr("abc"));
}

TEST(CStrText, ComparisonsGiveMinusOneZeroOne) {
    const struct {
        const char* a;
        const char* b;
        int cmp, noCase;
    } cases[] = {{"abc", "abd", -1, -1}, {"b", "a", 1, 1}, {"ABC", "abc", -1, 0}, {"abc", "ab", 1, 1}, {"", "", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "/" + c.b);
        // The exact values -1, 0 and 1 are required, not just the sign, and operator< below must
        // hold exactly when Compare gives -1.
        EXPECT_EQ(CStr(c.a).Compare(c.b), c.cmp);
        EXPECT_EQ(CStr(c.a).CompareNoCase(c.b), c.noCase);
        EXPECT_EQ(CStr(c.a) < CStr(c.b), c.cmp == -1);
    }
    // Only the first three characters count, so the differing 'X' and 'y' are not reached.
    EXPECT_EQ(CStr("abcX").CompareNoCaseWithLen("ABCy", 3), 0);
    EXPECT_TRUE(CStr("Path/x").StartsWith("Path"));
    EXPECT_TRUE(CStr("Path/x").StartsWithNoCase("pATH"));
    EXPECT_TRUE(CStr("x").StartsWith(""));
    EXPECT_FALSE(CStr("ab").StartsWith("abc"));
    EXPECT_TRUE(CStr("file.txt").EndsWith(".txt"));
    EXPECT_FALSE(CStr("txt").EndsWith("a.txt"));
    EXPECT_TRUE(CStr("a/").EndsWith('/'));
    // An empty string has no first or last character to match, whereas an empty prefix matches
    // everything tested above.
    EXPECT_FALSE(CStr().EndsWith('/'));
    EXPECT_FALSE(CStr().StartsWith('a'));
}

TEST(CStrText, ReplacePattern) {
    const struct {
        const char* text;
        const char* pattern;
        const char* with;
        int count;
        const char* want;
    } cases[] = {
        {"a.b", ".", "..", 1, "a..b"},  // inserted text is not scanned again
        {"aaaa", "aa", "b", 2, "bb"},   // no overlap
        {"abcabc", "abc", "", 2, ""},  {"xyz", "q", "r", 0, "xyz"},
        {"xyz", "", "r", 0, "xyz"},    {"one two", "o", "000", 2, "000ne tw000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CStr s(c.text);
        // The result is the number of replacements. An empty pattern replaces nothing and returns
        // 0, although Find reports it at position 0.
        EXPECT_EQ(s.Replace(c.pattern, c.with), c.count);
        EXPECT_EQ(s, c.want);
    }
    // Key/value texts: every NUL-separated segment is scanned, keys and values alike.
    CStr kv = Bytes("kab\0vab\0", 8);
    // Each of the two segments loses one byte, so the length goes from 8 to 6 and the closing NUL
    // stays part of the text.
    EXPECT_EQ(kv.Replace("ab", "x"), 2);
    EXPECT_EQ(Text(kv), std::string("kx\0vx\0", 6));

    CStr self("abab");
    // The pattern "ab" lies in the buffer being rewritten, so its bytes must outlive the first
    // replacement for the second match to be found.
    EXPECT_EQ(self.Replace(self.GetString() + 2, "c"), 2) << "the pattern may point into the text itself";
    EXPECT_EQ(self, "cc");
}

TEST(CStrText, ReplaceRangeAndChar) {
    const struct {
        unsigned pos, count;
        const char* text;
        unsigned textLen;
        const char* want;
    } cases[] = {
        {1, 2, "XY", 2, "aXYdef"},    // same length, in place
        {1, 2, "XYZ", 3, "aXYZdef"},  // longer
        {1, 2, "XYZ", 1, "aXdef"},    // cut to textLen
        {1, 2, "", 5, "adef"},        // empty text removes
        {0, 6, "z", 9, "z"},          // textLen cut to strlen
        {1, 0, "XY", 2, "abcdef"},    // nothing to replace
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        CStr s("abcdef");
        // textLen is only an upper bound on the text: "XYZ" with 1 puts in just "X", and "" with 5
        // puts in nothing. A count of 0 inserts nothing either; that is the job of InsertAt.
        s.Replace(c.pos, c.count, c.text, c.textLen);
        EXPECT_EQ(s, c.want);
    }
    CStr s("abcdef");
    // Unlike RemoveMiddle, this form does not clip its range. Position 6 is already outside a
    // string of six, even with count 0, and 4 + 3 = 7 runs past the end.
    EXPECT_THROW(s.Replace(6, 0, "x", 1), KDException);
    EXPECT_THROW(s.Replace(4, 3, "x", 1), KDException);
    CStr none;
    none.Replace(0, 1, "x", 1);  // an empty string ignores the request
    EXPECT_TRUE(none.IsEmpty());

    CStr r("banana");
    // The last argument is the start index: the 'a' at 1 lies before 2 and stays, those at 3 and 5
    // change.
    EXPECT_EQ(r.Replace('a', 'o', 2), 2);
    EXPECT_EQ(r, "banono");
    // An empty string returns 0 whatever the start, while a non-empty one throws when the start
    // equals its length, as the next line shows.
    EXPECT_EQ(CStr().Replace('a', 'b', 5), 0);
    EXPECT_THROW(r.Replace('a', 'o', 6), KDException);

    CStr own("abcdef");
    own.Replace(0, 3, own.GetString() + 3, 3);
    EXPECT_EQ(own, "defdef");
}

TEST(CStrText, FatalStringErrorCarriesCodeOneAndTheCStrText) {
    // The error text is printed as well as thrown, so stdout is captured first. The capture is
    // read after the try block, so it ends whether or not the exception comes.
    testing::internal::CaptureStdout();
    try {
        CStr("abc").Replace('a', 'b', 9);
        ADD_FAILURE() << "no exception";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xFailed);
        EXPECT_EQ(e.name, "xFailed");
        EXPECT_EQ(e.message, "CStr error (2)");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CStr error (2)");
}

TEST(CStrText, OperatorsAndNumbers) {
    EXPECT_EQ('x' + CStr("yz"), "xyz");
    EXPECT_EQ(CStr("ab") + 'c', "abc");
    EXPECT_EQ("ab" + CStr("cd"), "abcd");
    EXPECT_EQ(CStr("ab") + CStr("cd"), "abcd");
    // Joining goes by the stored lengths, 2 + 2 = 4 bytes, so the NULs at the seam survive.
    EXPECT_EQ(Text(Bytes("a\0", 2) + Bytes("\0b", 2)), std::string("a\0\0b", 4));
    CStr n;
    // 4000000000 is above the signed 32-bit maximum of 2147483647, and -9000000000 needs 64 bits,
    // so a narrower conversion would show in the text.
    n.AddInt(-12).AddChar(' ').AddUInt(4000000000u).AddChar(' ').AddInt64(-9000000000L);
    EXPECT_EQ(n, "-12 4000000000 -9000000000");
    CStr d;
    d.AddDouble(2.5, 2).AddChar(' ').AddDouble(1.0, 100);
    EXPECT_EQ(d, "2.50 1.000000000000000000000000000000000000000000000000");
    CStr huge;
    huge.AddDouble(1e300, 48);
    // 1e300 has 301 digits before the point; with the point and 48 decimals that makes 350
    // characters, which the formatting must have room for.
    EXPECT_EQ(huge.GetLength(), 301u + 1 + 48);
    CStr nul;
    nul.AddChar('\0');
    EXPECT_EQ(nul.GetLength(), 1u);
    CStr lower("MiXeD 123");
    lower.MakeLower();
    EXPECT_EQ(lower, "mixed 123");
    lower.MakeUpper();
    EXPECT_EQ(lower, "MIXED 123");
}

}  // namespace

namespace {

// The engine's own rules are tested with the engine; here only that a string
// may be formatted from its own text.
TEST(CStrFormatFrontEnd, ArgumentsMayPointIntoTheStringItself) {
    CStr s("abc");
    // Both arguments refer to the text that Format is about to replace, so the result must be
    // complete before the old buffer is given up.
    s.Format("%s-%s", s, s.GetString() + 1);
    EXPECT_EQ(s, "abc-bc");
    CStr t("xyz");
    t.AppendFormat("/%s/%d", t, 7);
    EXPECT_EQ(t, "xyz/xyz/7");
    CStr u("q");
    // "%!" takes a pointer to a CStr and inserts its text, here the destination's own "q".
    u.AppendFormat("%!", &u);
    EXPECT_EQ(u, "qq");
    CStr f("fmt");
    // Here the format itself lives in the buffer that grows while it is being read.
    f.AppendFormat(f.GetString());
    EXPECT_EQ(f, "fmtfmt");
    CStr shared("keep");
    CStr copy(shared);
    // copy starts out sharing its text with shared, so writing the result must detach it first;
    // otherwise shared would change too.
    copy.Format("%s!", copy);
    EXPECT_EQ(copy, "keep!");
    EXPECT_EQ(shared, "keep");
}

}  // namespace
