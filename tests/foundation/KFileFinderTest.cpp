/*
 * Runs the file finder on real directory trees: the listing of one folder, the recursive walk with
 * its callbacks, and the record that both fill. Listings are gathered in a set because a
 * directory's order is not fixed. Walks are written down as ordered text lines, and their tests
 * compare the positions of two lines where the order matters. The fixture gives its tests one
 * small tree and one recorder, so a test that walks again clears the events first.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "RuntimeTestSupport.h"
#include "foundation/DeleteDirectory.h"
#include "foundation/KFileFinder.h"
#include "tests/support/KDTestNoDacOverride.h"

namespace {

// The first call opens the listing and gives the first match, the later ones continue it until
// null. The name is copied into the set right away, before the next call can fill the record anew.
std::set<std::string> Listing(const std::string& dir, const char* pattern, bool dirs, bool links, bool special) {
    std::set<std::string> names;
    KFileFinder finder;
    for (KFoundFile* f = finder.FindFirst(dir.c_str(), pattern, dirs, links, special); f; f = finder.FindNext())
        names.insert(f->fileName);
    return names;
}

// Records the walk as "kind path|name" lines; may stop at a chosen name.
class Recorder : public KFileFinderCallbacks {
public:
    // The path is that of the folder holding the entry, not of the entry itself: the file g in d
    // is recorded as "F ./d|g".
    void OnFile(const char* path, KFoundFile* file, bool& stop) override {
        events.push_back("F " + Rel(path) + "|" + file->fileName);
        // The event is stored before stop is set, so the entry that ends a walk is the last line
        // of the record. An empty stopAt matches no entry.
        if (stopAt == file->fileName) stop = true;
    }
    void OnDirectory(const char* path, KFoundFile* file, bool& stop) override {
        events.push_back("D " + Rel(path) + "|" + file->fileName);
        if (stopAt == file->fileName) stop = true;
    }
    bool CheckRecursion(const char* path, KFoundFile* file, bool&) override {
        events.push_back("C " + Rel(path) + "|" + file->fileName);
        // The question is recorded before it is answered, so a refused folder still has its "C"
        // line and what is missing are the lines of its content.
        return skip.count(file->fileName) == 0;
    }
    void OnUnreadable(const char* path, const char* name, int error, bool&) override {
        events.push_back("U " + Rel(path) + "|" + name + " " + std::to_string(error));
    }

    std::string root;            // stripped from reported paths
    std::string stopAt;          // name whose report sets stop
    std::set<std::string> skip;  // directories CheckRecursion refuses
    std::vector<std::string> events;

private:
    std::string Rel(const char* path) const {
        std::string p(path);
        // Makes the lines independent of where the tree lies: the root itself becomes ".", its
        // folder d becomes "./d", and a path that does not start with the root stays whole.
        return p.compare(0, root.size(), root) == 0 ? "." + p.substr(root.size()) : p;
    }
};

// Position of an event in the record, or -1.
int At(const std::vector<std::string>& events, const std::string& event) {
    const auto found = std::find(events.begin(), events.end(), event);
    return found == events.end() ? -1 : static_cast<int>(found - events.begin());
}

}  // namespace

TEST(KFileFinder, ListsByKindNeverDotEntries) {
    TempTree tree;
    const std::string dir = tree.Dir("list");
    tree.File("list/a.txt");
    tree.Dir("list/sub");
    // The link points to a folder, yet it is expected with the links flag and not with the folders
    // flag: an entry's kind is that of the link, not of its target.
    tree.Link("list/ln", dir + "/sub");
    tree.Fifo("list/pipe");
    tree.File("list/.hidden");
    using Names = std::set<std::string>;
    const struct {
        bool dirs, links, special;
        Names expected;
    } cases[] = {
        {false, false, false, {"a.txt", ".hidden"}},
        {true, false, false, {"a.txt", ".hidden", "sub"}},
        {false, true, false, {"a.txt", ".hidden", "ln"}},
        {false, false, true, {"a.txt", ".hidden", "pipe"}},
        {true, true, true, {"a.txt", ".hidden", "sub", "ln", "pipe"}},
    };
    // Plain files, hidden ones included, appear in each row whatever the flags say; the flags add
    // kinds to them. The entries "." and ".." appear in no row.
    for (const auto& c : cases)
        EXPECT_EQ(Listing(dir, "*", c.dirs, c.links, c.special), c.expected) << c.dirs << c.links << c.special;
}

TEST(KFileFinder, PatternsAreCaseSensitiveWithEscapes) {
    TempTree tree;
    const std::string dir = tree.Dir("logs");
    // Two of the names contain a literal star or question mark, which lets the escaped patterns be
    // told from the wildcards.
    for (const char* name : {"daily-2020-01-02.csv", "Daily-2020-01-03.csv", "daily-x.txt", "a*", "ab", "x?y"})
        tree.File(std::string("logs/") + name);
    using Names = std::set<std::string>;
    EXPECT_EQ(Listing(dir, "daily-*.csv", false, false, false), Names({"daily-2020-01-02.csv"}));
    // In the source the backslash is doubled; the finder sees a\*, which matches the file named a*
    // and not ab. The unescaped a? below matches both, since a star in a file name is an ordinary
    // character.
    EXPECT_EQ(Listing(dir, "a\\*", false, false, false), Names({"a*"}));
    EXPECT_EQ(Listing(dir, "a?", false, false, false), Names({"a*", "ab"}));
    EXPECT_EQ(Listing(dir, "x\\?y", false, false, false), Names({"x?y"}));
    EXPECT_TRUE(Listing(dir, "DAILY*", false, false, false).empty());
}

TEST(KFileFinder, RecordHoldsTheEntryItselfAndKeepsTheOwnerFields) {
    TempTree tree;
    const std::string file = tree.File("r/data", "12345678");
    tree.Link("r/ln", file);
    KFileFinder finder;
    std::set<std::string> seen;
    for (KFoundFile* f = finder.FindFirst(tree.Path("r").c_str(), "*", false, true, false); f; f = finder.FindNext()) {
        // Uses lstat, which does not follow links, so for ln the expected mode, size and inode are
        // the link's own.
        struct stat st;
        ASSERT_EQ(lstat((tree.Path("r/") + f->fileName).c_str(), &st), 0);
        EXPECT_EQ(f->fileAttributes, static_cast<int64_t>(st.st_mode));
        EXPECT_EQ(f->fileSize, static_cast<int64_t>(st.st_size));
        EXPECT_EQ(f->deviceFileID, static_cast<int64_t>(st.st_ino));
        EXPECT_EQ(f->modifiedTime, st.st_mtime);
        EXPECT_EQ(f->nLinks, 1);
        // A listing leaves the owner fields at their "no owner" value, although lstat would supply
        // both ids.
        EXPECT_EQ(f->uid, KFoundFile::kNoOwner);
        EXPECT_EQ(f->gid, KFoundFile::kNoOwner);
        seen.insert(f->fileName);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"data", "ln"}));
    // Asking again after the end gives null once more. The same finder is then started on a
    // missing folder and on a null one, and both give null too.
    EXPECT_EQ(finder.FindNext(), nullptr);
    EXPECT_EQ(finder.FindFirst(tree.Path("missing").c_str(), "*", true, true, true), nullptr);
    EXPECT_EQ(finder.FindFirst(nullptr, "*", true, true, true), nullptr);
}

TEST(KFileFinder, EmptyDirectoryTextListsTheWorkingDirectory) {
    TempTree tree;
    tree.File("here.txt");
    const std::string cwd = std::filesystem::current_path().string();
    // The working directory belongs to the whole process, so it is put back right after the name
    // is read and before the result is checked.
    std::filesystem::current_path(tree.Root());
    KFileFinder finder;
    KFoundFile* f = finder.FindFirst("", "*", false, false, false);
    const std::string name = f ? f->fileName : "";
    std::filesystem::current_path(cwd);
    EXPECT_EQ(name, "here.txt");
}

TEST(KFileFinder, GetFileInformationDescribesALinkItself) {
    TempTree tree;
    const std::string file = tree.File("f", "abc");
    const std::string link = tree.Link("l", file);
    KFoundFile record;
    // Set beforehand to show that the call fills in the file's data but leaves the owner id the
    // caller stored.
    record.uid = 5;
    ASSERT_TRUE(GetFileInformation(link.c_str(), record));
    EXPECT_TRUE(record.IsSymLink());
    EXPECT_EQ(record.uid, 5u);
    // The record that just described the link is used again, so the size has to be replaced by
    // that of the target, three bytes for "abc".
    ASSERT_TRUE(GetFileInformation(file.c_str(), record));
    EXPECT_EQ(record.fileSize, 3);
    EXPECT_FALSE(GetFileInformation(tree.Path("none").c_str(), record));
}

class Traversal : public ::testing::Test {
protected:
    // The tree has three files, f, d/g and d/e/h, and two folders, d and d/e. The recorder needs
    // the root before the first walk to shorten the paths it is given.
    void SetUp() override {
        root = tree.Dir("walk");
        tree.File("walk/f");
        tree.File("walk/d/g");
        tree.File("walk/d/e/h");
        recorder.root = root;
    }
    // An empty path stands for the fixture's root; a test passes another one to try a trailing
    // slash or a folder that does not exist.
    bool Walk(bool twoPass, const std::string& path = "") {
        KFileFinder finder;
        return finder.Traverse(&recorder, (path.empty() ? root : path).c_str(), true, true, false, twoPass, 0);
    }

    TempTree tree;
    std::string root;
    Recorder recorder;
};

TEST_F(Traversal, OnePassEntersEachDirectoryRightAfterReportingIt) {
    ASSERT_TRUE(Walk(false));
    const auto& ev = recorder.events;
    // Positions are compared just where the walk fixes them. Whether f comes before d, or g before
    // e, depends on the directory, so no expectation rests on it.
    const int d = At(ev, "D .|d"), c = At(ev, "C .|d"), g = At(ev, "F ./d|g"), e = At(ev, "D ./d|e"),
              h = At(ev, "F ./d/e|h");
    ASSERT_GE(d, 0);
    // The question whether to enter d must follow its report at once, with no other entry of the
    // root in between.
    EXPECT_EQ(c, d + 1);
    EXPECT_GT(g, c);
    EXPECT_GT(h, e);
    EXPECT_GE(At(ev, "F .|f"), 0);
    EXPECT_EQ(ev.size(), 7u);  // f, d, C d, g, e, C e, h
}

TEST_F(Traversal, TwoPassReportsAllEntriesBeforeDescending) {
    ASSERT_TRUE(Walk(true));
    const auto& ev = recorder.events;
    const int f = At(ev, "F .|f"), d = At(ev, "D .|d"), c = At(ev, "C .|d"), g = At(ev, "F ./d|g");
    ASSERT_GE(f, 0);
    ASSERT_GE(d, 0);
    // Both entries of the root must be reported before the walk asks about d. The larger of the
    // two positions is used because their own order is open.
    EXPECT_GT(c, std::max(f, d));
    EXPECT_GT(g, c);
    EXPECT_EQ(ev.size(), 7u);
}

TEST_F(Traversal, StopEndsEveryLevel) {
    recorder.stopAt = "h";  // deepest level
    // These files lie on the two levels above h. Some may be reported before it, depending on the
    // directory order, but none may follow, which shows that the stop passes up through each
    // level.
    tree.File("walk/z1");
    tree.File("walk/d/z2");
    EXPECT_FALSE(Walk(false));
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events.back(), "F ./d/e|h");

    recorder.events.clear();
    recorder.stopAt = "f";
    // In two passes the stop on f falls in the first pass over the root, so the walk ends before
    // it asks about d.
    EXPECT_FALSE(Walk(true));
    EXPECT_EQ(recorder.events.back(), "F .|f");
    EXPECT_EQ(At(recorder.events, "C .|d"), -1);
}

TEST_F(Traversal, RefusedRecursionAndLinksAreNotEntered) {
    tree.Link("walk/to-d", root + "/d");
    // The folder e is still reported and asked about, but the refusal keeps h out of the record.
    recorder.skip = {"e"};
    ASSERT_TRUE(Walk(false));
    const auto& ev = recorder.events;
    EXPECT_GE(At(ev, "F .|to-d"), 0);  // a link to a directory is a file
    EXPECT_EQ(At(ev, "C .|to-d"), -1);
    EXPECT_GE(At(ev, "C ./d|e"), 0);
    EXPECT_EQ(At(ev, "F ./d/e|h"), -1);
}

TEST_F(Traversal, WhatCannotBeReadIsToldOfUnlessItIsGone) {
    // Root may read folders whatever their mode says, so the mode changes below would have no
    // effect until that privilege is dropped.
    ScopedNoDacOverride modes;
    if (!modes.Active()) GTEST_SKIP() << "cannot drop root's way past file modes";
    const auto unread = [&] {
        std::vector<std::string> lines;
        for (const std::string& event : recorder.events)
            if (event[0] == 'U') lines.push_back(event);
        // Sorted because the entries of one folder are reported in whatever order the directory
        // gives them.
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::string d = root + "/d";
    for (bool twoPass : {false, true}) {
        SCOPED_TRACE(twoPass);
        recorder.events.clear();
        // A folder that cannot be opened gives one line under its parent's path, with the error
        // number at the end; 13 is EACCES on Linux. The walk goes on and still returns true.
        chmod(d.c_str(), 0);  // cannot be opened
        EXPECT_TRUE(Walk(twoPass));
        EXPECT_EQ(unread(), (std::vector<std::string>{"U .|d 13"}));
        EXPECT_EQ(At(recorder.events, "F ./d|g"), -1);

        recorder.events.clear();
        // Read permission without execute permission lets the names be listed, but lstat on each
        // of them fails. So e and g get a line each, and d itself gets none.
        chmod(d.c_str(), 0444);  // listed, but nothing in it can be examined
        EXPECT_TRUE(Walk(twoPass));
        EXPECT_EQ(unread(), (std::vector<std::string>{"U ./d|e 13", "U ./d|g 13"}));
        chmod(d.c_str(), 0755);

        recorder.events.clear();
        // When the starting folder itself cannot be opened there is no entry to name, so the line
        // has an empty name after the bar and is the whole record.
        chmod(root.c_str(), 0);
        EXPECT_TRUE(Walk(twoPass));
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"U .| 13"}));
        chmod(root.c_str(), 0755);
    }
    recorder.events.clear();
    EXPECT_TRUE(Walk(false, tree.Path("gone")));
    EXPECT_TRUE(recorder.events.empty()) << "a folder that is not there holds nothing";
}

TEST_F(Traversal, ChildPathsAreJoinedWithOneSlash) {
    // The root is given with a slash at its end. Adding another one would record the file as "F
    // .//d|g", and the search below would not find it.
    ASSERT_TRUE(Walk(false, root + "/"));
    EXPECT_GE(At(recorder.events, "F ./d|g"), 0);
}

TEST_F(Traversal, LongAndDeepPathsAreWalkedWhole) {
    std::string relative = "walk";
    // Six names of 200 characters and 39 of three, each with a slash, add 6 * 201 + 39 * 4 = 1362
    // characters. Each name stays within the usual limit of 255, while the whole path goes well
    // beyond 1024.
    for (int i = 0; i < 45; ++i) relative += "/" + std::string(i < 6 ? 200 : 3, static_cast<char>('a' + i % 26));
    tree.File(relative + "/deep.txt");
    class Deepest : public KFileFinderCallbacks {
    public:
        void OnFile(const char* path, KFoundFile* file, bool&) override {
            if (std::string(file->fileName) == "deep.txt") found = path;
        }
        void OnDirectory(const char*, KFoundFile*, bool&) override {}
        bool CheckRecursion(const char*, KFoundFile*, bool&) override { return true; }
        std::string found;
    } deepest;
    KFileFinder finder;
    ASSERT_TRUE(finder.Traverse(&deepest, root.c_str(), true, false, false, false, 0));
    // The reported folder must equal the full path built above, so a path cut short on the way
    // down would show here.
    EXPECT_EQ(deepest.found, tree.Path(relative));
    EXPECT_GT(deepest.found.size(), 1100u);
}

TEST_F(Traversal, BindMountLoopIsDetected) {
    // Mounting the root on a folder inside it makes walk/d/loop show walk again, so a walk without
    // loop detection would go round and round.
    const std::string inner = tree.Dir("walk/d/loop");
    if (mount(root.c_str(), inner.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "bind mounts not allowed";
    const bool finished = Walk(false);
    // The mount is taken away before the results are checked and before the tree goes out of
    // scope. MNT_DETACH lets this succeed even while something still uses the mount.
    umount2(inner.c_str(), MNT_DETACH);
    EXPECT_TRUE(finished);
    // The file f seen through the mount would be the root's own f a second time. The loop is left
    // out without counting as a stop, since the walk returns true.
    EXPECT_EQ(At(recorder.events, "F ./d/loop|f"), -1);
}

TEST(KFoundFile, ListingRecordsAndModeBits) {
    KFoundFile dir("dir", true, 0, 0);
    // 0x4000 is the directory type bit of a Unix mode, with no permission bits set; a listing
    // record carries nothing more.
    EXPECT_EQ(dir.GetUnixMode(), 0x4000);
    EXPECT_TRUE(dir.IsDirectory());
    EXPECT_FALSE(dir.IsSpecialFile());
    dir.SetIsDirectory(false);
    EXPECT_EQ(dir.GetUnixMode(), 0);
    EXPECT_TRUE(dir.IsSpecialFile());  // a listing record of a file has mode 0

    KFoundFile link;
    // 0xA1FF is the link type 0xA000 with all nine permission bits, 0x1FF. Clearing the directory
    // state must leave such a mode alone, although its record is not a directory.
    link.fileAttributes = 0xA1FF;
    link.SetIsDirectory(false);
    EXPECT_EQ(link.fileAttributes, 0xA1FF);
    EXPECT_TRUE(link.IsSymLink());

    KFoundFile empty;
    EXPECT_STREQ(empty.fileName, "");
    EXPECT_EQ(empty.uid, 0xFFFFFFFFu);
    EXPECT_EQ(empty.gid, 0xFFFFFFFFu);
    EXPECT_EQ(empty.fileSize, 0);

    // The name is longer than the record can hold and is cut to 1024 characters, while size and
    // time are stored unchanged.
    const std::string longName(1500, 'n');
    KFoundFile cut(longName.c_str(), false, 42, 7);
    EXPECT_EQ(strlen(cut.fileName), 1024u);
    EXPECT_EQ(cut.fileSize, 42);
    EXPECT_EQ(cut.modifiedTime, 7);
    EXPECT_EQ(cut.GetWindowsFileAttributes(), 0u);
}
