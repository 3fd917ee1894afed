/*
 * Checks path helpers for two styles, slash and backslash: choosing a style, joining, splitting,
 * finding parents, testing containment and cleaning up. Most cases are tables of input and
 * expected text. They pin the edge results, such as those for empty paths, drive roots and network
 * shares, which are easy to change by accident.
 */
#include <gtest/gtest.h>

#include "foundation/KDException.h"
#include "foundation/KPathUtil.h"

namespace {

TEST(PathStyle, FromPathAndPlatform) {
    struct Case {
        const char* path;
        PathStyle style;
    } cases[] = {
        {"/home/x", PathStyleSlash},       {"", PathStyleSlash},
        {nullptr, PathStyleSlash},         {"relative/name", PathStyleSlash},
        {"C:\\dir", PathStyleBackslash},   {"C:/x", PathStyleBackslash},
        {"dir\\file", PathStyleBackslash}, {"\\\\srv\\x", PathStyleBackslash},
        {"a/b\\c", PathStyleSlash},  // second byte '/'
    };
    for (const auto& c : cases) EXPECT_EQ(GetPathStyleFromPath(c.path), c.style) << (c.path ? c.path : "");

    EXPECT_EQ(GetPathStyleForPlatform(PlatformVersionDriveLetter), PathStyleBackslash);
    EXPECT_EQ(GetPathStyleForPlatform(PlatformVersionLinux), PathStyleSlash);
    // A platform value that is not the drive-letter one gets the slash style, whereas an unknown
    // style gets the backslash character below: the two fallbacks differ.
    EXPECT_EQ(GetPathStyleForPlatform(static_cast<PlatformVersion>(1)), PathStyleSlash);
    EXPECT_EQ(GetPathSeparatorChar(PathStyleSlash), '/');
    EXPECT_EQ(GetPathSeparatorChar(PathStyleBackslash), '\\');
    EXPECT_EQ(GetPathSeparatorChar(static_cast<PathStyle>(7)), '\\');
    EXPECT_STREQ(GetPathSeparatorStr(PathStyleSlash), "/");
    EXPECT_STREQ(GetPathSeparatorStr(PathStyleBackslash), "\\");
    EXPECT_EQ(GetPathSeparatorCharForPlatform(PlatformVersionDriveLetter), '\\');
    EXPECT_STREQ(GetPathSeparatorStrForPlatform(PlatformVersionLinux), "/");
}

TEST(Paths, CombineAndSplit) {
    EXPECT_STREQ(CombinePath("/a/", "b"), "/a/b");
    EXPECT_STREQ(CombinePath("/a", "b"), "/a/b");
    // An empty directory still gets a separator, so the result becomes absolute.
    EXPECT_STREQ(CombinePath("", "b"), "/b");
    EXPECT_STREQ(CombinePath("C:\\x", "b", false), "C:\\x/b");  // flag has no effect
    // The automatic form picks the separator from the first path and, like CombinePath, does not
    // double one already there.
    EXPECT_STREQ(CombinePathAuto("C:\\x", "b"), "C:\\x\\b");
    EXPECT_STREQ(CombinePathAuto("C:\\x\\", "b"), "C:\\x\\b");
    EXPECT_STREQ(CombinePathAuto("/x", "b"), "/x/b");

    // Filled beforehand to show that a failed split leaves dir as it was.
    CStr dir("keep"), name("keep");
    EXPECT_FALSE(SplitPath("noseparator", dir, name));
    EXPECT_STREQ(dir, "keep");
    EXPECT_TRUE(SplitPath("/a/b/c.txt", dir, name));
    EXPECT_STREQ(dir, "/a/b");
    EXPECT_STREQ(name, "c.txt");
    EXPECT_TRUE(SplitPath("C:\\a\\b", dir, name, '\\'));
    EXPECT_STREQ(dir, "C:\\a");
    EXPECT_STREQ(name, "b");

    EXPECT_STREQ(GetFilename("/a/b.txt"), "b.txt");
    EXPECT_STREQ(GetFilename("b.txt"), "b.txt");
    EXPECT_STREQ(ExtractFileName("/a/b"), "b");
    EXPECT_STREQ(ExtractFileName("ab"), "ab");
    EXPECT_STREQ(ExtractLocalFileName("C:\\d\\x/y"), "y");
    EXPECT_STREQ(ExtractLocalFileName("C:\\d\\x"), "x");
    EXPECT_STREQ(NormalizePathSeparators("a\\b/c", '/'), "a/b/c");
    EXPECT_STREQ(NormalizePathSeparators("a\\b/c", '\\'), "a\\b\\c");
    EXPECT_STREQ(NormalizePathSeparators("", '/'), "");
    EXPECT_TRUE(IsAbsolutePath("/x"));
    EXPECT_FALSE(IsAbsolutePath("x/"));
    EXPECT_TRUE(IsNetworkShare("\\\\srv\\x"));
    EXPECT_FALSE(IsNetworkShare("\\srv"));
    EXPECT_TRUE(ContainsPathChars("a/b"));
    EXPECT_FALSE(ContainsPathChars("a\\b"));
}

TEST(Paths, ParentDirectory) {
    EXPECT_STREQ(GetParentDirectory("/a/b", false), "/a");
    // The separator itself is dropped, so the parent of a top-level name is empty and not "/".
    EXPECT_STREQ(GetParentDirectory("/a", false), "");
    EXPECT_STREQ(GetParentDirectory("\\x", false, '\\'), "");
    EXPECT_STREQ(GetParentDirectory("\\\\x", false, '\\'), "");  // single backslash result
    EXPECT_STREQ(GetParentDirectory("name", false), "");
    try {
        GetParentDirectory("name", true);
        FAIL() << "no exception";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xInvalidDirectory);
        EXPECT_STREQ(e.message, "Path separator not found in \"name\"");
    }

    // This variant keeps the backslash of a drive root, so "C:\x" gives "C:\" as its parent, while
    // the deeper "C:\x\y" gives "C:\x" without one. A drive root itself has no parent.
    struct Case {
        const char* path;
        char separator;
        const char* parent;
    } cases[] = {
        {"/a/b", '/', "/a"},     {"/a", '/', ""},
        {"", '/', ""},           {"a", '/', ""},
        {"C:\\x", '\\', "C:\\"}, {"C:\\", '\\', ""},
        {"C:", '\\', ""},        {"C:\\x\\y", '\\', "C:\\x"},
        {"\\x", '\\', ""},       {"\\\\srv\\share", '\\', "\\\\srv"},
    };
    for (const auto& c : cases) EXPECT_STREQ(GetParentDirectory2(c.path, c.separator), c.parent) << c.path;
}

TEST(Paths, Contains) {
    // A shared prefix is not enough: after "/a" the child must end or go on with a separator, so
    // "/ab" is outside. For the same reason "/a/" does not contain "/a/b", where the next byte is
    // b. Upper and lower case differ.
    struct Case {
        const char* parent;
        const char* child;
        bool contains;
    } cases[] = {
        {"/a", "/a/b", true}, {"/a", "/a", true},    {"/a", "/ab", false}, {"/a/", "/a/b", false},
        {"/a/", "/a/", true}, {"/A", "/a/b", false}, {"/a", "/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PathContains(c.parent, c.child), c.contains) << c.parent << " " << c.child;
    EXPECT_TRUE(PathContains("C:\\a", "C:\\a\\b", '\\'));
}

TEST(Paths, Sanitize) {
    // Slash style turns backslashes round, puts a slash in front and reduces runs: "a\b//c"
    // becomes "/a/b/c" and then gets its trailing slash. Backslash style keeps the leading pair of
    // a network share and reduces later runs. Removing the trailing slash from "/" leaves an empty
    // text.
    struct Case {
        const char* in;
        TrailingSlashBehavior trailing;
        PathStyle style;
        const char* out;
    } cases[] = {
        {"a\\b//c", TrailingSlashAdd, PathStyleSlash, "/a/b/c/"},
        {"/", TrailingSlashRemove, PathStyleSlash, ""},
        {"", TrailingSlashKeep, PathStyleSlash, "/"},
        {"///x////", TrailingSlashRemove, PathStyleSlash, "/x"},
        {"/x/", TrailingSlashKeep, PathStyleSlash, "/x/"},
        {"\\\\srv\\x\\\\y", TrailingSlashKeep, PathStyleBackslash, "\\\\srv\\x\\y"},
        {"C:/a//b", TrailingSlashAdd, PathStyleBackslash, "C:\\a\\b\\"},
        {"C:\\a\\\\\\", TrailingSlashRemove, PathStyleBackslash, "C:\\a"},
    };
    for (const auto& c : cases) {
        CStr path(c.in);
        SanitizePath(path, c.trailing, c.style);
        EXPECT_STREQ(path, c.out) << c.in;
    }
}

TEST(Paths, RemoveIllegalCharacters) {
    // A colon survives as the second byte, where a drive letter has it, and in a path that starts
    // with a slash. So "x:y:z" keeps its first colon and loses the second, and ":a" loses its only
    // one.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:/a:b*?", "C:/ab"}, {"/a:b", "/a:b"}, {"a\"b<c>d|e", "abcde"}, {":a", "a"}, {"x:y:z", "x:yz"}, {"", ""},
    };
    for (const auto& c : cases) {
        CStr path(c.in);
        RemoveIllegalPathCharacters(path);
        EXPECT_STREQ(path, c.out) << c.in;
    }
}

TEST(Paths, DirectoryNameFromUnixPath) {
    // Trailing slashes are dropped before the last name is taken, yet the path must contain a
    // slash: "a/" gives "a", but "name" gives an empty text.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b", "b"}, {"/a/b//", "b"}, {"a/", "a"}, {"name", ""}, {"///", ""}, {"/", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(DirectoryNameFromUnixPath(c.in), c.out) << c.in;
}

}  // namespace
