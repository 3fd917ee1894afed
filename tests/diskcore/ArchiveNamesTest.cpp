/*
 * Checks how archived files are recognised by name, how the former name is recovered, and how a
 * parent directory is cut from a path. One table drives both the loose test, which accepts a
 * prefix followed later by a dash, and the strict test, which also wants a valid number between
 * them. The strict test hands back its results through output arguments, so the cases also check
 * what it leaves untouched on failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "diskcore/ArchiveNames.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// One name with the answers expected from both tests. The former name starts after the first dash,
// so ARCHIVE1-a-b gives a-b, and a fork keeps its ._ in front.
struct ArchiveCase {
    const char* name;
    bool loose;          // IsArchiveFile(name)
    bool looseFork;      // IsArchiveResourceFork(name)
    bool strict;         // IsArchiveFile(name, ...)
    bool strictFork;     // isResourceFork after the strict test (when the prefix matched)
    int64_t time;        // archive time when strict
    const char* former;  // ArchiveFilenameToOriginalFilename(name)
};

const ArchiveCase archiveCases[] = {
    {"ARCHIVE0000001234-report.txt", true, false, true, false, 1234, "report.txt"},
    {"._ARCHIVE0000001234-report.txt", true, true, true, true, 1234, "._report.txt"},
    {"ARCHIVE-x", true, false, false, false, 0, "x"},
    {"ARCHIVE12x-a", true, false, false, false, 0, "a"},
    {"ARCHIVE12", false, false, false, false, 0, "ARCHIVE12"},
    {"ARCHIVED-notes", true, false, false, false, 0, "notes"},
    {"ARCHIVE1-a-b", true, false, true, false, 1, "a-b"},
    {"ARCHIVE9223372036854775807-max", true, false, true, false, INT64_MAX, "max"},
    // Thirty digits do not fit: refused, never wrapped into a small time.
    {"ARCHIVE123456789012345678901234567890-big", true, false, false, false, 0, "big"},
    {"ARCHIVE9223372036854775808-over", true, false, false, false, 0, "over"},
    {"archive0000001234-x", false, false, false, false, 0, "archive0000001234-x"},
    {"._ARCHIVE5", false, false, false, true, 0, "._ARCHIVE5"},
    {"report.txt", false, false, false, false, 0, "report.txt"},
    {"", false, false, false, false, 0, ""},
};

TEST(ArchiveNames, LooseStrictAndFormerNames) {
    for (const auto& c : archiveCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsArchiveFile(c.name), c.loose);
        EXPECT_EQ(IsArchiveResourceFork(c.name), c.looseFork);

        // Starting from the opposite of the expected flag, and from marker values for the time and
        // name, makes it visible whether the call wrote to them.
        bool fork = !c.strictFork;
        int64_t time = -7;
        CStr former("untouched");
        EXPECT_EQ(IsArchiveFile(c.name, fork, time, &former), c.strict);
        if (c.strict) {
            EXPECT_EQ(time, c.time);
            EXPECT_STREQ(former, c.former);
        } else {
            // A refused name must leave time and former as the caller had them, even when the
            // number was only found to be too large.
            EXPECT_EQ(time, -7);
            EXPECT_STREQ(former, "untouched");
        }
        const std::string text(c.name);
        const bool prefixMatched = text.rfind("ARCHIVE", 0) == 0 || text.rfind("._ARCHIVE", 0) == 0;
        // The fork flag is set once the prefix matched, else left alone.
        EXPECT_EQ(fork, prefixMatched ? c.strictFork : !c.strictFork);

        // The one-argument form returns the name unchanged when it is not an archive name. The
        // other form reports false and leaves out alone.
        EXPECT_STREQ(ArchiveFilenameToOriginalFilename(c.name), c.former);
        CStr out("kept");
        EXPECT_EQ(ArchiveFilenameToOriginalFilename(c.name, out), c.loose);
        EXPECT_STREQ(out, c.loose ? c.former : "kept");
    }
}

TEST(ArchiveNames, StrictTestWithoutFormerName) {
    bool fork = true;
    int64_t time = 0;
    // A caller that doesn't need the former name may pass null. The leading zeros are plain
    // decimal padding, so the time is 42.
    EXPECT_TRUE(IsArchiveFile("ARCHIVE0000000042-x", fork, time, nullptr));
    EXPECT_FALSE(fork);
    EXPECT_EQ(time, 42);
    EXPECT_FALSE(IsArchiveFile(nullptr));
    EXPECT_FALSE(IsArchiveFile(nullptr, fork, time, nullptr));
}

TEST(ParentDirectory, BucketAndLocalPaths) {
    struct Case {
        const char* path;
        const char* parent;
    };
    // Only the last component is removed, so a trailing slash costs just itself: /a/b/ becomes
    // /a/b. For \/x the backslash before the slash goes too, which leaves an empty parent.
    const Case cases[] = {
        {"/a/b", "/a"}, {"/a", ""}, {"/a/b/", "/a/b"}, {"\\/x", ""}, {"name", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(GetBucketParentDirectory(c.path, false), c.parent);
        EXPECT_STREQ(GetLocalParentDirectory(c.path, false), c.parent);
    }
    EXPECT_STREQ(GetBucketParentDirectory("/a/b", true), "/a");
    // An empty parent is still a valid answer under the strict flag, because /a does contain a
    // separator.
    EXPECT_STREQ(GetLocalParentDirectory("/a", true), "");
    // With the flag set, a path without a separator throws; with false, the same path gave an
    // empty string above.
    for (auto* parentOf : {&GetBucketParentDirectory, &GetLocalParentDirectory}) {
        const auto e = CaughtException([&] { parentOf("name", true); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, xInvalidDirectory);
        EXPECT_STREQ(e->message, "Path separator not found in \"name\"");
    }
}

}  // namespace
