// The scan over a real tree: links that loop, a directory nobody may read,
// FIFOs and sockets, deep nesting and a path longer than the system can name.
// Every included entry is reported exactly once and nothing is followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupThreadSearchData.h"
#include "configuration/BackupDirectoryConfig.h"
#include "foundation/KCharset.h"
#include "foundation/KXMLDoc.h"
#include "tests/backup/support/ScanRecorder.h"
#include "tests/backup/support/SnapshotTestFiles.h"
#include "tests/support/KDTestFork.h"
#include "tests/support/KDTestTempDir.h"

namespace {

// Builds real trees in a temp directory and compares what a walk reports with the full expected
// list, so a missing, extra or repeated entry fails the test. Walk runs one search with chosen
// options and gathers sorted lines, the completion result and the number of paths skipped for
// their length. Dir, File and Link create ordinary entries by path. LongChain builds what no
// single path can reach by working relative to open directories. One test repeats the walk in a
// child process under another user, because root ignores directory permissions.
constexpr uid_t kOtherUser = 65534;

// The walk's lines, sorted, with the count of skipped long paths.
struct WalkResult {
    std::vector<std::string> lines;
    int64_t skipped = 0;
    bool completed = false;
};

class ScanWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Other users must be able to enter the temp directory, since one test walks it after
        // giving up root.
        ASSERT_EQ(chmod(temp_.Path().c_str(), 0755), 0);
        folder_.directoryName.value = temp_.Path().c_str();
    }

    void Dir(const std::string& relative) { ASSERT_EQ(mkdir(temp_.File(relative).c_str(), 0755), 0) << relative; }
    void File(const std::string& relative) { ASSERT_TRUE(WriteFileBytes(temp_.File(relative), "data")) << relative; }
    void Link(const std::string& target, const std::string& relative) {
        ASSERT_EQ(symlink(target.c_str(), temp_.File(relative).c_str()), 0) << relative;
    }

    WalkResult Walk(bool links, bool special, bool directoriesAfterFiles = false) {
        WalkResult result;
        ScanRecorder recorder(temp_.Path());
        BackupDirectorySearch search(&folder_, false, nullptr);
        // The order differs from this method's own parameters: directoriesAfterFiles comes before
        // links and special. All are bool, so the compiler would not notice a swap.
        result.completed =
            search.EnumerateFiles(&recorder, false, nullptr, false, directoriesAfterFiles, links, special);
        result.lines = recorder.lines;
        std::sort(result.lines.begin(), result.lines.end());
        result.skipped = search.SkippedLongPaths();
        return result;
    }

    KDTestTempDir temp_;
    BackupDirectoryConfig folder_;
};

// Takes a copy, so the caller's list keeps its order and expected lines can be written in whatever
// order reads best.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(ScanWalkTest, LinksAreReportedAsThemselvesAndNeverFollowed) {
    Dir("a");
    File("a/f");
    // Followed, this link and the next would lead back into the tree without end. Both point to
    // directories, yet they are expected as F entries, because a link is reported as itself.
    Link("..", "a/up");
    Link(temp_.Path() + "/a", "a/self");
    // The target does not exist yet, which symlink does not check. Once both are made, neither
    // name resolves to a file, and they must still be listed when links are asked for.
    Link("loop2", "loop1");
    Link("loop1", "loop2");
    for (bool twoPass : {false, true}) {
        WalkResult without = Walk(false, false, twoPass);
        EXPECT_TRUE(without.completed);
        EXPECT_EQ(without.lines, (std::vector<std::string>{"D a 0", "F a/f 0"}));
        WalkResult with = Walk(true, false, twoPass);
        EXPECT_EQ(with.lines, Sorted({"D a 0", "F a/f 0", "F a/up 0", "F a/self 0", "F loop1 0", "F loop2 0"}));
    }
}

TEST_F(ScanWalkTest, FifosAndSocketsOnlyWhenAskedFor) {
    Dir("s");
    ASSERT_EQ(mkfifo(temp_.File("s/fifo").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = temp_.File("s/sock");
    // Strictly less leaves room for the closing zero, which the zeroed address already provides.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing the socket does not remove its entry from the directory; bind created it and it
    // stays until it is unlinked.
    close(sock);
    File("s/plain");
    EXPECT_EQ(Walk(false, false).lines, (std::vector<std::string>{"D s 0", "F s/plain 0"}));
    EXPECT_EQ(Walk(false, true).lines, Sorted({"D s 0", "F s/plain 0", "F s/fifo 0", "F s/sock 0"}));
}

TEST_F(ScanWalkTest, SixtyLevelsAreWalkedOnce) {
    std::vector<std::string> expected;
    std::string path;
    for (int level = 0; level < 60; ++level) {
        // Each round goes one level deeper: l0, then l0/l1, then l0/l1/l2. With one directory and
        // one file per level, 120 lines are expected.
        path += (path.empty() ? "" : "/") + std::string("l") + std::to_string(level);
        Dir(path);
        File(path + "/f");
        expected.push_back("D " + path + " 0");
        expected.push_back("F " + path + "/f 0");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Walk(false, false).lines, expected);
    EXPECT_EQ(Walk(false, false, true).lines, expected);
}

TEST_F(ScanWalkTest, OddNamesAreCollectedAndSurviveTheXmlForm) {
    // Covers bytes that are not UTF-8, a line break, a name of 255 bytes, and the characters that
    // XML has to escape.
    const std::vector<std::string> names = {"bad\xff\xfe", "new\nline", std::string(255, 'n'), "<&\"'>"};
    for (const std::string& name : names) File(name);
    folder_.basePath.value = "/Backups/";
    BackupDirectorySearch search(&folder_, false, nullptr);
    BackupThreadSearchData data(nullptr);
    EXPECT_TRUE(data.EnumerateJobFiles(&search));
    std::vector<std::string> found;
    for (int i = 0; i < data.Count(); ++i) found.push_back(data.GetAt(i)->name);
    EXPECT_EQ(Sorted(found), Sorted(names));

    CStr text;
    data.SaveToXML(text);
    KXMLDoc document;
    ASSERT_EQ(document.ParseDocument(text, false), 1);
    BackupThreadSearchData loaded(nullptr);
    loaded.LoadFromXML(document.GetRootElement());
    // Fatal on purpose: the loop below reads both lists by the same index.
    ASSERT_EQ(loaded.Count(), data.Count());
    // A name that is not UTF-8 reaches the XML form converted, as every XML text does.
    for (int i = 0; i < data.Count(); ++i) {
        if (IsValidUTF8(data.GetAt(i)->name)) {
            EXPECT_STREQ(loaded.GetAt(i)->name, data.GetAt(i)->name);
        }
    }
}

// The walk as another user, who may not read "closed" (root reads
// everything, so the walk then runs in a child that drops to that user).
TEST_F(ScanWalkTest, AnUnreadableDirectoryIsReportedAndListsNothing) {
    Dir("open");
    File("open/f");
    Dir("closed");
    File("closed/hidden");
    // Without permissions even the owner cannot list the directory unless the process runs as
    // root. The directory itself is still reported, because that takes only its parent's listing.
    ASSERT_EQ(chmod(temp_.File("closed").c_str(), 0), 0);
    const std::vector<std::string> expected{"D closed 0", "D open 0", "F open/f 0"};
    if (geteuid() != 0) {
        EXPECT_EQ(Walk(false, false).lines, expected);
        // Permissions are given back on both ways out of the test so that the temp tree can be
        // removed.
        chmod(temp_.File("closed").c_str(), 0755);
        return;
    }
    // Failed expectations in a child would not reach the parent, so the outcome travels as the
    // exit code: 3 if the user could not be changed, 2 if the walk did not complete, 1 for wrong
    // lines and 0 for success.
    KDTestFork child([&] {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it.
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 3;
        const WalkResult result = Walk(false, false);
        if (!result.completed) return 2;
        return result.lines == expected ? 0 : 1;
    });
    EXPECT_EQ(child.Wait(), 0) << "the walk as user " << kOtherUser;
    chmod(temp_.File("closed").c_str(), 0755);
}

// A chain of directories made relative to each other, so its paths may grow
// past PATH_MAX; removed the same way, deepest first.
class LongChain {
public:
    explicit LongChain(const std::string& top) { fds_.push_back(open(top.c_str(), O_RDONLY | O_DIRECTORY)); }
    ~LongChain() {
        // Each round empties one level and then removes the directory below it, which the round
        // before has already emptied. The top directory is only closed, since it belongs to the
        // caller.
        for (size_t i = fds_.size(); i-- > 0;) {
            for (const std::string& name : files_[i]) unlinkat(fds_[i], name.c_str(), 0);
            if (i + 1 < fds_.size()) unlinkat(fds_[i], names_[i].c_str(), AT_REMOVEDIR);
            close(fds_[i]);
        }
    }
    // A copy would close the same descriptors and remove the same entries a second time.
    LongChain(const LongChain&) = delete;
    LongChain& operator=(const LongChain&) = delete;

    // Makes one directory inside the deepest level and moves into it. Only the single name goes to
    // the system, so the length of the whole path does not matter.
    bool Down(const std::string& name) {
        if (mkdirat(fds_.back(), name.c_str(), 0755) != 0) return false;
        names_.push_back(name);
        files_.resize(fds_.size());
        fds_.push_back(openat(fds_.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
        return fds_.back() >= 0;
    }
    bool AddFile(const std::string& name) {
        // O_EXCL refuses an existing name, so the destructor removes only files made here.
        const int fd = openat(fds_.back(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return false;
        close(fd);
        files_.resize(fds_.size());
        files_.back().push_back(name);
        return true;
    }

private:
    std::vector<int> fds_;                         // each level's directory, the top first
    std::vector<std::string> names_;               // the name of the level below each
    std::vector<std::vector<std::string>> files_;  // files made in each level
};

TEST_F(ScanWalkTest, PathsTooLongToNameAreSkippedAndCountedNeverCut) {
    const std::string name(200, 'd');
    // Being local, the chain is destroyed before the fixture's temp directory and has removed its
    // deep tree by then.
    LongChain chain(temp_.Path());
    std::string relative;
    std::vector<std::string> expected;
    size_t length = temp_.Path().size();
    // Adds a level of 1 + 200 bytes only while "/short" still fits below it. PATH_MAX counts the
    // closing zero, hence the - 1. With a PATH_MAX of 4096 and a temp path of 30 bytes, 20 levels
    // fit and length ends at 4050.
    while (length + 1 + name.size() + 1 + 5 <= PATH_MAX - 1) {  // room left for "short"
        ASSERT_TRUE(chain.Down(name));
        relative += (relative.empty() ? "" : "/") + name;
        length += 1 + name.size();
        expected.push_back("D " + relative + " 0");
    }
    ASSERT_TRUE(chain.AddFile("short"));
    expected.push_back("F " + relative + "/short 0");
    // In that example the name has 4095 - 4050 = 45 bytes, and with its slash the path has 4096.
    // The loop's limits keep the name between 6 and 206 bytes, short enough for a single name.
    const std::string longName(PATH_MAX - 1 - length, 'f');  // its path one byte past the limit
    ASSERT_TRUE(chain.AddFile(longName));
    ASSERT_TRUE(chain.Down(name));  // a directory past the limit, with a file inside
    ASSERT_TRUE(chain.AddFile("inside"));
    std::sort(expected.begin(), expected.end());

    const WalkResult result = Walk(false, false);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.lines, expected);
    // The file inside the skipped directory adds nothing to the count, because that directory is
    // not entered.
    EXPECT_EQ(result.skipped, 2) << "the long file name and the long directory";
}

}  // namespace
