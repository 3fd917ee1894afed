/*
 * Pins down what MatchWildcard accepts. A table states the rules, then random patterns and texts
 * are judged by both the matcher and Reference, a recursive definition of the same rules, and a
 * long text checks that the matcher avoids the cost of such recursion. A change of the rules has
 * to be made in the table and in Reference alike.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "foundation/KWildcard.h"

namespace {

struct Case {
    const char* pattern;
    const char* text;
    bool ignoreCase;
    // When set, the separator limits what "?" and an inner "*" can take.
    bool stop;
    bool match;
};

TEST(MatchWildcard, Rules) {
    const Case cases[] = {
        {"*.tmp", "a.tmp", false, true, true},
        {"*.tmp", "dir/a.tmp", false, true, false},  // inner "*" never spans "/"
        {"*.tmp", "dir/a.tmp", false, false, true},
        {"a*", "a/b/c", false, true, true},  // trailing "*" does
        {"?bc", "/bc", false, true, false},
        {"?bc", "/bc", false, false, true},
        {"*?c", "abc", false, true, false},  // "?" after "*" is literal
        {"*?c", "a?c", false, true, true},
        {"*.JPG", "x.jpg", true, true, true},
        {"*.JPG", "x.jpg", false, true, false},
        {"", "", false, true, true},
        {"", "a", false, true, false},
        {"*", "", false, true, true},
        {"*", "a/b", false, true, true},
        {"**", "ab", false, true, false},  // needs a literal "*"
        {"**", "a*b", false, true, true},
        {"a**", "a", false, true, false},  // only a single "*" may remain
        {"a*b", "a", false, true, false},
        {"a?c", "abc", false, true, true},
        {"a?c", "ac", false, true, false},
        {"abc", "abc", false, true, true},
        {"abc", "abd", false, true, false},
        {"ABC", "abc", true, true, true},
        {"*/x", "a/x", false, true, true},  // the separator as literal follower
        {"*/x", "a/b/x", false, true, false},
        {"*/*", "a/b/c", false, true, true},
        {"a*b*c", "aXbYc", false, true, true},
        {"a*b*c", "aXbY/c", false, true, false},
        {"a*b*c", "abbbc", false, true, true},
        {"*.txt", "a.txt.txt", false, true, true},  // first candidate fails, later one matches
        {"*a", "bab", false, true, false},
        {"*.*", "archive.tar.gz", false, true, true},
        {"*.*", "noext", false, true, false},
        {"x*/y*", "xa/yb", false, true, true},
        {"x*/y*", "xa/b/yb", false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchWildcard(c.pattern, c.text, c.ignoreCase, c.stop, '/'), c.match)
            << "pattern '" << c.pattern << "' text '" << c.text << "' ic=" << c.ignoreCase << " stop=" << c.stop;
    }
    // Two null strings match, as two empty ones do.
    EXPECT_TRUE(MatchWildcard(nullptr, nullptr, false, true));
    // With "/" as the separator a backslash is an ordinary character, which "*" may span.
    EXPECT_TRUE(MatchWildcard("*.tmp", "d\\a.tmp", false, true, '/'));
    EXPECT_FALSE(MatchWildcard("*.tmp", "d\\a.tmp", false, true, '\\'));
}

// The matcher's meaning, written as the plain backtracking recursion.
bool Reference(const char* p, const char* t, bool ic, bool stop, char sep) {
    // The casts keep bytes above 0x7F from reaching tolower as negative values, which it does not
    // accept.
    auto eq = [ic](char a, char b) {
        return ic ? tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b)) : a == b;
    };
    while (*p && *t) {
        if (*p == '*') {
            ++p;
            // Returns without looking at stop, so a final "*" takes the rest with its separators.
            if (!*p) return true;
            for (; *t; ++t) {
                if (eq(*t, *p) && Reference(p, t, ic, stop, sep)) return true;
                if (stop && *t == sep) return false;
            }
            return false;
        }
        if (*p == '?') {
            if (stop && *t == sep) return false;
        } else if (!eq(*p, *t)) {
            return false;
        }
        ++p;
        ++t;
    }
    // The text may have run out with pattern left over: "a*" on "a" leaves one star and matches,
    // "a**" leaves two and fails.
    if (p[0] == '*' && p[1] == '\0') return true;
    return !*p && !*t;
}

TEST(MatchWildcard, AgreesWithBacktrackingDefinition) {
    // The fixed seed repeats the same cases on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    // Both alphabets have six characters, and the modulus 6 leaves out the terminator. Few
    // distinct characters make matches likely in such short strings.
    const char patternChars[] = "ab*?/A";
    const char textChars[] = "abB/*?";
    for (int i = 0; i < 200000; ++i) {
        std::string p, t;
        int pl = static_cast<int>(rng() % 8), tl = static_cast<int>(rng() % 10);
        for (int k = 0; k < pl; ++k) p += patternChars[rng() % 6];
        for (int k = 0; k < tl; ++k) t += textChars[rng() % 6];
        bool ic = rng() & 1, stop = rng() & 1;
        ASSERT_EQ(MatchWildcard(p.c_str(), t.c_str(), ic, stop, '/'), Reference(p.c_str(), t.c_str(), ic, stop, '/'))
            << "pattern '" << p << "' text '" << t << "' ic=" << ic << " stop=" << stop;
    }
}

TEST(MatchWildcard, AdversarialPatternFinishes) {
    // Exponential for plain backtracking; must answer at once here.
    std::string text(20000, 'a');
    // Without a b in the text, no way of dividing it among the stars succeeds, so plain
    // backtracking would try them all.
    EXPECT_FALSE(MatchWildcard("*a*a*a*a*a*a*a*a*b", text.c_str(), false, true));
    text += 'b';
    EXPECT_TRUE(MatchWildcard("*a*a*a*a*a*a*a*a*b", text.c_str(), false, true));
}

}  // namespace
