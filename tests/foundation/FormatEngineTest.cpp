// The formatting engine: where it follows printf, where it deliberately does
// not, its fatal errors, and results of any size.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KDException.h"

namespace {

// One row of the result table. The call is stored and not run at once, so each result is made
// inside the loop under its label, and the expected text is a std::string so that it can hold a
// NUL.
struct FormatCase {
    const char* what;
    std::function<CStr()> run;
    std::string expected;
};

// A scoped enumeration does not convert to int by itself, so the "enumeration" row shows that the
// engine accepts one as an argument.
enum class Color { Red = 7 };

// Uses the stored length, so text after an embedded NUL is compared as well.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

TEST(FormatEngine, ProducesTheSystemsOwnResults) {
    // Holds five bytes, "ab", NUL, "cd". The NUL is added as a character because a C string would
    // end at it. The "%!" row must return all five, where "%s" takes a C string.
    const CStr withNul = [] {
        CStr s("ab");
        s.AddChar('\0');
        s += "cd";
        return s;
    }();
    // A typed null pointer and a bare nullptr are different argument types. Each has its own row,
    // and both must print "(null)".
    const char* nullText = nullptr;
    // Integer arguments are cut to the size the conversion names: %d of 2^32 + 5 keeps the low 32
    // bits and prints 5, and %hd of 65537 keeps 16 bits and prints 1. %ld and %lu read 64 bits,
    // while %Ld and %Id read 32. For text, the width is ignored and only the precision counts, so
    // "[%5s]" with "ab" stays "[ab]". An unknown letter is copied without using up an argument,
    // which is why "%y%d" with 3 gives "y3".
    const std::vector<FormatCase> cases = {
        {"plain text", [] { return CStr::FormatStatic("no conversions"); }, "no conversions"},
        {"percent after number", [] { return CStr::FormatStatic("%d%%", 5); }, "5%"},
        {"%s pads nothing", [] { return CStr::FormatStatic("[%5s]", "ab"); }, "[ab]"},
        {"%-20s is the text alone", [] { return CStr::FormatStatic("[%-20s]", "ab"); }, "[ab]"},
        {"%.3s cuts", [] { return CStr::FormatStatic("%.3s", "abcdef"); }, "abc"},
        {"%.10s shorter text", [] { return CStr::FormatStatic("%.10s", "abc"); }, "abc"},
        {"%s of empty text", [] { return CStr::FormatStatic("<%s>", ""); }, "<>"},
        {"%s of a CStr", [] { return CStr::FormatStatic("%s/%s", CStr("a"), CStr("b")); }, "a/b"},
        {"null %s", [=] { return CStr::FormatStatic("%s", nullText); }, "(null)"},
        {"nullptr %s", [] { return CStr::FormatStatic("%s", nullptr); }, "(null)"},
        {"%08x", [] { return CStr::FormatStatic("%08x", 255); }, "000000ff"},
        {"%I64d full 64 bits", [] { return CStr::FormatStatic("%I64d", 1234567890123LL); }, "1234567890123"},
        {"%I64u", [] { return CStr::FormatStatic("%I64u", ~0ULL); }, "18446744073709551615"},
        {"%ld reads 64 bits", [] { return CStr::FormatStatic("%ld", 1LL << 40); }, "1099511627776"},
        {"%lld reads 64 bits", [] { return CStr::FormatStatic("%lld", -(1LL << 40)); }, "-1099511627776"},
        {"%d reads 32 bits", [] { return CStr::FormatStatic("%d", (1LL << 32) + 5); }, "5"},
        {"%u of -1", [] { return CStr::FormatStatic("%u", -1); }, "4294967295"},
        {"%x of -1", [] { return CStr::FormatStatic("%x", -1); }, "ffffffff"},
        {"%lu of -1", [] { return CStr::FormatStatic("%lu", -1); }, "18446744073709551615"},
        {"%hd", [] { return CStr::FormatStatic("%hd", 65537); }, "1"},
        {"%Ld is 32-bit", [] { return CStr::FormatStatic("%Ld", (1LL << 32) + 9); }, "9"},
        {"%Id is 32-bit", [] { return CStr::FormatStatic("%Id", (1LL << 32) + 9); }, "9"},
        {"%*d takes no argument", [] { return CStr::FormatStatic("%*d|%d", 4, 5); }, "4|5"},
        {"enumeration", [] { return CStr::FormatStatic("%d", Color::Red); }, "7"},
        {"%c", [] { return CStr::FormatStatic("%c%c", 'o', 'k'); }, "ok"},
        {"%C is a byte", [] { return CStr::FormatStatic("%C", 'z'); }, "z"},
        {"%lc is a byte", [] { return CStr::FormatStatic("%lc", 'z'); }, "z"},
        {"%3c", [] { return CStr::FormatStatic("[%3c]", 'z'); }, "[  z]"},
        {"%c of NUL", [] { return CStr::FormatStatic("a%cb", 0); }, std::string("a\0b", 3)},
        {"%! whole CStr", [&] { return CStr::FormatStatic("<%!>", &withNul); }, std::string("<ab\0cd>", 7)},
        {"%! of a CStr by value", [&] { return CStr::FormatStatic("%!", CStr("xy")); }, "xy"},
        {"%%", [] { return CStr::FormatStatic("100%%"); }, "100%"},
        {"unknown letter copied", [] { return CStr::FormatStatic("a%qb"); }, "aqb"},
        {"spec before unknown dropped", [] { return CStr::FormatStatic("%-q"); }, "q"},
        {"unknown takes no argument", [] { return CStr::FormatStatic("%y%d", 3); }, "y3"},
        {"%a is not a conversion", [] { return CStr::FormatStatic("%a", 1.0); }, "a"},
        {"trailing %", [] { return CStr::FormatStatic("100%"); }, "100"},
        {"unfinished spec", [] { return CStr::FormatStatic("x=%-08l"); }, "x="},
        {"%f", [] { return CStr::FormatStatic("%.2f", 3.14159); }, "3.14"},
        {"%f of an integer", [] { return CStr::FormatStatic("%.1f", 3); }, "3.0"},
        {"%g", [] { return CStr::FormatStatic("%g", 0.5); }, "0.5"},
        {"%Lf reads a double", [] { return CStr::FormatStatic("%.1Lf", 2.5); }, "2.5"},
        {"null %p", [] { return CStr::FormatStatic("%p", nullptr); }, "(nil)"},
        {"many arguments", [] { return CStr::FormatStatic("%s/%s/%d", "dir", "file", 42); }, "dir/file/42"},
        {"extra arguments ignored", [] { return CStr::FormatStatic("%d", 1, 2); }, "1"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(Bytes(c.run()), c.expected) << c.what;
    }
}

// Numeric conversions with flags, width and precision match printf exactly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST(FormatEngine, NumericConversionsMatchPrintf) {
    const char* integerFormats[] = {"%d",  "%5d", "%-5d|", "%05d", "%+d", "% d",   "%.3d",   "%x",
                                    "%#x", "%X",  "%#o",   "%o",   "%u",  "%8.3x", "%-+8d|", "%i"};
    for (const char* format : integerFormats) {
        // INT_MIN has no positive counterpart in an int, so it catches code that negates the value
        // before printing the digits.
        for (int value : {0, 1, -1, 42, -42, INT_MAX, INT_MIN}) {
            char expected[128];
            // The C library supplies the expected text, so flag combinations are compared with
            // printf itself and not with strings typed by hand.
            std::snprintf(expected, sizeof expected, format, value);
            EXPECT_EQ(Bytes(CStr::FormatStatic(format, value)), expected) << format << " " << value;
        }
    }
    const char* doubleFormats[] = {"%f", "%.0f", "%10.3f", "%-10.2e|", "%E", "%g", "%G", "%+.4g", "%#.0f", "%012.4f"};
    for (const char* format : doubleFormats) {
        // -0.0 must keep its sign, and 1.0 / 3 has no exact binary form, so its last digits depend
        // on rounding.
        for (double value : {0.0, -0.0, 1.5, -2.25, 1e-9, 6.02e23, 1.0 / 3}) {
            char expected[128];
            std::snprintf(expected, sizeof expected, format, value);
            EXPECT_EQ(Bytes(CStr::FormatStatic(format, value)), expected) << format << " " << value;
        }
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "%lld|%llx", LLONG_MIN, ULLONG_MAX);
    EXPECT_EQ(Bytes(CStr::FormatStatic("%lld|%llx", LLONG_MIN, ULLONG_MAX)), expected);
}
#pragma GCC diagnostic pop

// No scratch area limits the size of one conversion.
TEST(FormatEngine, ResultsOfAnySize) {
    // With a null buffer and size 0, snprintf only returns the length needed: 301 digits before
    // the point, the point and 300 after it, 602 in all.
    const int length = std::snprintf(nullptr, 0, "%.300f", 1e300);
    // One byte more than the text, for the terminator snprintf writes. It is removed again below
    // so that the comparison covers the text alone.
    std::string expected(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(expected.data(), expected.size(), "%.300f", 1e300);
    expected.pop_back();
    EXPECT_EQ(Bytes(CStr::FormatStatic("%.300f", 1e300)), expected);

    EXPECT_EQ(Bytes(CStr::FormatStatic("%500d", 7)), std::string(499, ' ') + "7");
    // "ff" takes 2 of the 300 columns, leaving 298 spaces before the bar.
    EXPECT_EQ(Bytes(CStr::FormatStatic("%-300x|", 255)), "ff" + std::string(298, ' ') + "|");
    EXPECT_EQ(Bytes(CStr::FormatStatic("%.200d", 1)), std::string(199, '0') + "1");
    EXPECT_EQ(CStr::FormatStatic("%1000p", nullptr).GetLength(), 1000u);

    const std::string longText(100000, 'x');
    EXPECT_EQ(CStr::FormatStatic("[%s]", longText.c_str()).GetLength(), 100002u);
}

// The fatal string errors surface as code 1 with their number.
TEST(FormatEngine, FatalErrorsThrowCodeOne) {
    struct Fatal {
        const char* what;
        std::function<void()> run;
        const char* message;
    };
    // With the percent sign counted and the letter not, a spec may have 253 characters. This one
    // has exactly that, so it passes the length check and fails only because a width of 252 digits
    // fits no int.
    const std::string spec252 = "%" + std::string(252, '1') + "d";
    // One character longer, 254 with the percent sign, and so refused for its length alone:
    // repeated minus flags and a width of 5 are otherwise valid. The last check of the test drops
    // one minus and formats.
    const std::string spec253 = "%" + std::string(252, '-') + "5d";
    const std::string spec300 = "%" + std::string(300, '-') + "d";
    int count = 0;
    // Error 4 is for %S alone. The other rows share error 3: %n, overlong specs, missing arguments
    // and arguments of the wrong kind. A CStr pointer is wrong for %s even though %! accepts one.
    const std::vector<Fatal> cases = {
        {"%n", [&] { CStr::FormatStatic("%n", &count); }, "CStr error (3)"},
        {"%S", [] { CStr::FormatStatic("%S", "wide"); }, "CStr error (4)"},
        {"spec reaching 254", [&] { CStr::FormatStatic(spec253.c_str(), 1); }, "CStr error (3)"},
        {"spec over 254", [&] { CStr::FormatStatic(spec300.c_str(), 1); }, "CStr error (3)"},
        {"missing argument", [] { CStr::FormatStatic("%s and %s", "one"); }, "CStr error (3)"},
        {"no arguments at all", [] { CStr::FormatStatic("%d"); }, "CStr error (3)"},
        {"text for %d", [] { CStr::FormatStatic("%d", "7"); }, "CStr error (3)"},
        {"number for %s", [] { CStr::FormatStatic("%s", 7); }, "CStr error (3)"},
        {"CStr pointer for %s",
         [] {
             CStr s("x");
             CStr::FormatStatic("%s", &s);
         },
         "CStr error (3)"},
        {"double for %x", [] { CStr::FormatStatic("%x", 1.5); }, "CStr error (3)"},
    };
    for (const Fatal& c : cases) {
        // Only KDException is caught. Anything else thrown leaves the loop and fails the test, as
        // does a call that returns normally.
        try {
            c.run();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xFailed) << c.what;
            EXPECT_STREQ(e.message.GetString(), c.message) << c.what;
        }
    }
    // A width printf cannot take is a program error as well.
    EXPECT_THROW(CStr::FormatStatic(spec252.c_str(), 1), KDException);
    // One below the length limit still formats.
    const std::string flags252 = "%" + std::string(251, '-') + "5d";
    EXPECT_EQ(Bytes(CStr::FormatStatic(flags252.c_str(), 1)), "1    ");
}

TEST(FormatEngine, FormatReplacesAndAppendFormatAppends) {
    CStr s("old text");
    // The old text must be gone after Format, while AppendFormat below keeps the "1" and adds to
    // it.
    s.Format("%d", 1);
    EXPECT_EQ(Bytes(s), "1");
    s.AppendFormat("-%s", "two");
    EXPECT_EQ(Bytes(s), "1-two");
}

// An argument pointing into the string being appended to stays valid even
// when the string moves to a bigger block.
TEST(FormatEngine, AppendingOwnTextIsSafe) {
    CStr s(std::string(300, 'a').c_str());
    // Both pointers are taken before the call and refer to the 300-byte text. The result has 902
    // bytes, so the old block must stay readable until both copies are made.
    s.AppendFormat("|%s|%s", s.GetString(), s.GetString());
    EXPECT_EQ(Bytes(s), std::string(300, 'a') + "|" + std::string(300, 'a') + "|" + std::string(300, 'a'));
}

// Random specs and argument kinds either format or fail with code 1; run
// under the sanitizers this shows no read or write outside a buffer.
TEST(FormatEngine, RandomSpecsFormatOrFailCleanly) {
    // The fixed seed and plain remainders, instead of library distributions, give the same specs
    // on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    const std::string specChars = "-+0 #*.123456789hlLI";
    // Mixes valid conversions with %n and %S, which are fatal, and the unknown q, so that both
    // outcomes occur.
    const std::string letters = "sdiouxXcCeEfgGp!%qnS";
    const CStr whole("whole");
    for (int run = 0; run < 20000; ++run) {
        // The leading character is ordinary text, so even a format whose conversions all print
        // nothing gives a result with a first character to check.
        std::string format = "<";
        for (unsigned conversions = 1 + random() % 3; conversions > 0; --conversions) {
            format += '%';
            // At most six characters per spec keep a width or precision below a million, so the
            // results stay of manageable size.
            for (unsigned n = random() % 7; n > 0; --n) format += specChars[random() % specChars.size()];
            format += letters[random() % letters.size()];
            format += '|';
        }
        try {
            // One argument of each kind in a fixed order, while the letters are random. Many specs
            // therefore meet the wrong kind, and an exception is as valid an outcome as a result.
            const CStr out = CStr::FormatStatic(format.c_str(), 42, "text", 2.5, &whole);
            EXPECT_EQ(out.GetAt(0), '<') << format;
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xFailed) << format;
        }
    }
}

}  // namespace
