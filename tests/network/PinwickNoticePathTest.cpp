// Paths named by other machines' notices.
#include <gtest/gtest.h>

#include "network/PinwickNoticePath.h"

namespace {

TEST(PinwickNoticePathTest, PathsInsideTheDiskAreCanonical) {
    const struct {
        const char* path;
        const char* root;
        const char* normalized;
    } cases[] = {
        {"/Docs/a", "/Docs", "/Docs/a"},
        {"Docs//a/./b/../c/", "/Docs", "/Docs/a/c"},
        {"/Docs", "/Docs/", "/Docs"},
        {"/a/b", "/", "/a/b"},
        {"/", "/", "/"},
        {"/a/..", "/", "/"},
        {"/Docs/..x/y", "/Docs", "/Docs/..x/y"},
        {"/Docs/r\xc3\xa9sum\xc3\xa9", "Docs", "/Docs/r\xc3\xa9sum\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CStr out;
        ASSERT_TRUE(NormalizeNoticePath(c.path, c.root, out));
        EXPECT_STREQ(out.GetString(), c.normalized);
    }
}

TEST(PinwickNoticePathTest, PathsOutsideTheDiskOrMalformedAreRefused) {
    const struct {
        const char* path;
        const char* root;
    } cases[] = {
        {"/Docs/../Other", "/Docs"},
        {"/Docsx/a", "/Docs"},
        {"/Doc", "/Docs"},
        {"/..", "/"},
        {"/a/../../etc/passwd", "/"},
        {"../Docs/a", "/Docs"},
        {"", "/"},
        {nullptr, "/"},
        {"/a", nullptr},
        {"/a\nb", "/"},
        {"/a\x01", "/"},
        {"/a\x7f", "/"},
        {"/\xff\xfe", "/"},
        {"/Docs/a", "/../Docs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        CStr out("stale");
        EXPECT_FALSE(NormalizeNoticePath(c.path, c.root, out));
        EXPECT_TRUE(out.IsEmpty());
    }
}

}  // namespace
