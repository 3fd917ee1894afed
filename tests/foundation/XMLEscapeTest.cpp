/*
 * Table-driven checks of the XML text escaping functions, with one table shared by encoding and
 * the test for whether it is needed, so that the two must agree, and a second table for decoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/KXMLEscape.h"

namespace {

TEST(XMLEncode, Table) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"<tag>", "&lt;tag&gt;"},
        {"]]>", "]]&gt;"},
        {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
        {"l1\nl2", "l1&#xA;l2"},
        {"l1\r\nl2", "l1&#xA;l2"},  // CR LF gives one reference
        {"a\rb", "a&#xD;b"},
        {"\r", "&#xD;"},
        {"t\tt", "t&#x9;t"},
        {"\x01", "&amp;#x1;"},
        {"\x1f\x0b", "&amp;#x1f;&amp;#xb;"},
        {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},
        {"caf\xe9", "caf\xc3\xa9"},  // not UTF-8: converted first
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(XMLEncode(c.in.c_str()), c.out) << testing::PrintToString(c.in);
        // True is expected exactly when encoding changes the text. A lone 0xe9 byte therefore
        // counts although it is no markup, because it comes out as two UTF-8 bytes.
        EXPECT_EQ(NeedsXMLEncode(c.in.c_str()), c.in != c.out) << testing::PrintToString(c.in);
    }
    EXPECT_STREQ(XMLEncode(nullptr), "");
    EXPECT_FALSE(NeedsXMLEncode(nullptr));
}

// Only the ampersand in front of a hex reference is restored; the reference stays text, so
// &amp;#x41; becomes &#x41; and not A.
TEST(XMLDecode, OnlyEscapedHexReferences) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&amp;#x1;", "&#x1;"},
        {"a&amp;#x41;b&amp;#x42;", "a&#x41;b&#x42;"},
        {"&amp;amp;", "&amp;amp;"},
        {"&amp;#65;", "&amp;#65;"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(XMLDecode(c.in), c.out) << c.in;
    EXPECT_STREQ(XMLDecode(nullptr), "");
}

}  // namespace
