/*
 * Runs a table of texts through the tokenizer and compares the tokens with the expected list. A
 * shared helper drains the tokenizer, then checks that it reports being done and still returns
 * null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KelvorTokenizer.h"

namespace {

std::vector<std::string> Tokens(const char* text, char separator, int limit, bool skip) {
    KelvorTokenizer tokenizer(text, separator, limit, skip);
    std::vector<std::string> tokens;
    while (const char* token = tokenizer.NextToken()) {
        tokens.emplace_back(token);
        if (tokens.size() > 100) break;  // a runaway tokenizer fails instead of hanging
    }
    EXPECT_TRUE(tokenizer.Done());
    EXPECT_EQ(tokenizer.NextToken(), nullptr);
    return tokens;
}

TEST(KelvorTokenizer, Table) {
    // The limit counts bytes of text: "abc/def" with 3 gives only "abc". A negative limit reads to
    // the end of the text. Without skipping, "/a/" gives an empty token before the first separator
    // but none after the last.
    struct Case {
        const char* text;
        char separator;
        int limit;
        bool skip;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a//b", '/', -1, true, {"a", "b"}},
        {"a//b", '/', -1, false, {"a", "", "b"}},
        {"/a/", '/', -1, false, {"", "a"}},
        {"/a/", '/', -1, true, {"a"}},
        {"abc/def", '/', 3, false, {"abc"}},
        {"abcdef", '/', 2, false, {"ab"}},
        {"", '/', -1, false, {}},
        {"a/b/c", '/', -5, false, {"a", "b", "c"}},
        {"a/b", '/', 1000, false, {"a", "b"}},  // limit beyond the text
        {"a/b", '/', 0, false, {}},
        {nullptr, '/', -1, false, {}},
        {"ab", '\0', -1, true, {"ab"}},
        {"ab", '\0', 50, false, {"ab"}},
        {"///", '/', -1, true, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tokens(c.text, c.separator, c.limit, c.skip), c.tokens)
            << (c.text ? c.text : "(null)") << " limit " << c.limit << " skip " << c.skip;
}

}  // namespace
