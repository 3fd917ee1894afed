// The include and exclude rules of one backup folder: file and directory
// decisions, the wildcard matcher they use, type keys, the online disk's own
// mount point, start paths and the remote paths of collected files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupThreadSearchData.h"
#include "backup/FileTypeCounts.h"
#include "backup/ServiceFolders.h"
#include "backup/ShouldExclude.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMimeTypes.h"
#include "foundation/KServiceHooks.h"
#include "foundation/KWildcard.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortWellKnownDirs.h"
#include "tests/backup/support/ScanRecorder.h"
#include "tests/backup/support/SnapshotTestFiles.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/DebugLogFixture.h"

namespace {

// Checks how a folder's settings turn into an include state for a name, and how that state steers
// a walk. Tests fill folder_ first, then either ask FileState or DirectoryState about made-up
// paths, or build a tree with MakeFile and compare the lines a recorder took down. Two further
// fixtures extend the base one, by linking the folder to an online disk's mount and by adding the
// service's own folders. Where a sync folder, a stopping receiver or collected files matter, the
// test builds its own search. Results of several lines are sorted before comparison, because a
// directory listing has no fixed order.
void SetList(ConfigStringArray& item, const std::vector<std::string>& texts) {
    item.strings.Clear(true);
    for (const std::string& text : texts) item.strings.Append(text.c_str());
}

// A folder whose rules a test sets field by field.
class ScanRulesTest : public ::testing::Test {
protected:
    // Builds a new search on each call, so the answer follows the rules as folder_ holds them at
    // that moment. The reference is good only until the next call, which destroys the earlier
    // search.
    BackupDirectorySearch& Search() {
        search_ = std::make_unique<BackupDirectorySearch>(&folder_, false, nullptr);
        return *search_;
    }
    // The tests here expect 0 for an included name, 1 under itNone, 2 for a name absent from an
    // exact file list, 3 for a hit in a plain exclusion list, 4 for a hit in a wildcard list, and
    // 5 for a type that the include type rules out.
    int FileState(const std::string& directory, const std::string& name) {
        return Search().GetIncludeStateForFile(directory.c_str(), name.c_str(), '/');
    }
    // Uses the same numbers as FileState. State 4 also stands for a directory inside the online
    // disk's mount or one of the service's own folders.
    int DirectoryState(const std::string& directory, const std::string& name) {
        return Search().GetIncludeStateForDirectory(directory.c_str(), name.c_str(), '/');
    }
    // Creates the missing parent directories from the top down, then a file of one byte. For
    // sub/deeper/inner.txt it makes sub, then sub/deeper. The result of mkdir is ignored because
    // an earlier call may have made the same parent; a real failure shows when the file cannot be
    // written.
    void MakeFile(const std::string& relative) {
        const std::string path = temp_.File(relative);
        // The search for '/' begins past the temp directory's own path, so only directories below
        // it are created.
        for (size_t at = path.find('/', temp_.Path().size() + 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0700);
        ASSERT_TRUE(WriteFileBytes(path, "x"));
    }
    // Returns the recorder's lines unsorted, each made of a kind, a path relative to the temp
    // directory and a state, such as "F sub/inner.txt 1". The return value of EnumerateFiles goes
    // to completed if the caller passes it.
    std::vector<std::string> Walk(const char* startPath = nullptr, bool* completed = nullptr) {
        ScanRecorder recorder(temp_.Path());
        RecordingSearch search(&folder_, &recorder);
        const bool done = search.EnumerateFiles(&recorder, false, startPath, false, false, false, false);
        if (completed) *completed = done;
        return recorder.lines;
    }

    KDTestTempDir temp_;
    // Declared before search_, which keeps a pointer to it: members are destroyed in reverse
    // order, so the search goes first.
    BackupDirectoryConfig folder_;
    std::unique_ptr<BackupDirectorySearch> search_;
};

struct FileCase {
    const char* name;
    int state;
};

TEST_F(ScanRulesTest, OnlyListedTypesTakesGroupExtensionsWithoutLetterCase) {
    folder_.includeType.value = itOnlyListedTypes;
    SetList(folder_.fileList, {FileTypeCounts::GetKeyForGroup(2).GetString()});
    // Only the last extension counts, so a.mp3.txt is a .txt file, and readme has no extension
    // that could be listed. The first element names FileCase so that the type of the list can be
    // deduced; the others can then be bare braces.
    for (const FileCase& c : {FileCase{"song.MP3", 0}, {"readme", 5}, {"notes.txt", 5}, {"a.mp3.txt", 5}})
        EXPECT_EQ(FileState("/d", c.name), c.state) << c.name;
}

TEST_F(ScanRulesTest, AllButListedTypesExcludesOnlyTheListedExtension) {
    folder_.includeType.value = itAllButListedTypes;
    SetList(folder_.fileList, {".tmp"});
    // A name without an extension cannot be on the list, so Makefile stays in. In a.tmp.c the
    // listed text is not the last extension.
    for (const FileCase& c : {FileCase{"a.TMP", 5}, {"Makefile", 0}, {"a.tmp.c", 0}})
        EXPECT_EQ(FileState("/d", c.name), c.state) << c.name;
}

TEST_F(ScanRulesTest, FileListMatchesExactNamesAndNeverEntersSubdirectories) {
    folder_.includeType.value = itOnlyFileList;
    // Switched on to show that the file list overrides it: the lines below hold neither sub nor
    // sub/a.txt.
    folder_.includeSubdirs.value = true;
    folder_.directoryName.value = temp_.Path().c_str();
    SetList(folder_.fileList, {"a.txt"});
    EXPECT_EQ(FileState("/d", "a.txt"), 0);
    EXPECT_EQ(FileState("/d", "A.txt"), 2);
    MakeFile("a.txt");
    // Needs a file system that tells letter case apart, or this would overwrite a.txt and the walk
    // would list one file.
    MakeFile("A.txt");
    MakeFile("sub/a.txt");
    std::vector<std::string> lines = Walk();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"F A.txt 2", "F a.txt 0"}));
}

TEST_F(ScanRulesTest, IncludeTypeNothingReportsFilesAsNotSelectedAndStillEntersDirectories) {
    folder_.includeType.value = itNone;
    folder_.directoryName.value = temp_.Path().c_str();
    MakeFile("top.txt");
    MakeFile("sub/inner.txt");
    std::vector<std::string> lines = Walk();
    std::sort(lines.begin(), lines.end());
    // The state of sub is 0 although no file is selected, and that is why inner.txt is reached and
    // reported with 1.
    EXPECT_EQ(lines, (std::vector<std::string>{"D sub 0", "F sub/inner.txt 1", "F top.txt 1"}));
}

TEST_F(ScanRulesTest, ExclusionListsComeBeforeTypesAndOnlyTheWildcardListIgnoresCase) {
    struct Case {
        const char* list;  // "plain" or "wildcard"
        const char* directory;
        const char* name;
        int state;
    };
    const Case cases[] = {
        {"plain", "/a", "x.log", 3},    {"plain", "/a/b/c", "x.log", 3}, {"plain", "/a", "x.LOG", 0},
        {"wildcard", "/a", "x.log", 4}, {"wildcard", "/a", "x.LOG", 4},  {"wildcard", "/a/b", "x.txt", 0},
    };
    for (const Case& c : cases) {
        // Each case fills one list and empties the other, so 3 or 4 tells which list gave the
        // answer.
        SetList(folder_.excludeFiles,
                std::string(c.list) == "plain" ? std::vector<std::string>{"*.log"} : std::vector<std::string>{});
        SetList(folder_.excludeFilesWildcard,
                std::string(c.list) == "wildcard" ? std::vector<std::string>{"*.log"} : std::vector<std::string>{});
        EXPECT_EQ(FileState(c.directory, c.name), c.state) << c.list << " " << c.directory << "/" << c.name;
    }
    // Now the lists compete. x.log is in both and gets 3. y.log is caught by *.LOG without regard
    // to case and gets 4, although its type alone would give 5. y.dat is in neither list, so the
    // type decides.
    folder_.includeType.value = itOnlyListedTypes;
    SetList(folder_.fileList, {".txt"});
    SetList(folder_.excludeFiles, {"x.log"});
    SetList(folder_.excludeFilesWildcard, {"*.LOG"});
    EXPECT_EQ(FileState("/a", "x.log"), 3) << "the plain list is asked first";
    EXPECT_EQ(FileState("/a", "y.log"), 4);
    EXPECT_EQ(FileState("/a", "y.dat"), 5);
}

TEST_F(ScanRulesTest, InnerStarStopsAtSlashAndFinalStarTakesTheRest) {
    // The star has to fill exactly one level: /home/a/tmp fits, /home/a/b/tmp would need it to
    // cover "a/b", and /home/tmp has no level left for it.
    SetList(folder_.excludeDirectories, {"/home/*/tmp"});
    EXPECT_EQ(DirectoryState("/home/a", "tmp"), 3);
    EXPECT_EQ(DirectoryState("/home/a/b", "tmp"), 0);
    EXPECT_EQ(DirectoryState("/home", "tmp"), 0);
    // Left in place, the plain rule would match /home/a/tmp as well and hide whether the wildcard
    // list does.
    SetList(folder_.excludeDirectories, {});
    SetList(folder_.excludeDirectoriesWildcard, {"/HOME/*/TMP"});
    EXPECT_EQ(DirectoryState("/home/a", "tmp"), 4);

    // A star at the end also crosses slashes, so the rule covers files at any depth. The slash
    // before it still has to be there, which is why neither the file /home/u/tmp nor
    // /home/u/tmpx/f matches.
    SetList(folder_.excludeFiles, {"/home/u/tmp/*"});
    for (const char* directory : {"/home/u/tmp", "/home/u/tmp/x", "/home/u/tmp/x/y/z"})
        EXPECT_EQ(FileState(directory, "f"), 3) << directory;
    EXPECT_EQ(FileState("/home/u", "tmp"), 0);
    EXPECT_EQ(FileState("/home/u/tmpx", "f"), 0);
}

TEST(ScanWildcard, MatchesAsTheRulesSay) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A star that is not last stops at '/' and is followed by a literal character, even if that
    // character is itself a wildcard. So "*?" matches "a?" but not "ab", and "**" matches "a*" but
    // not "ab". A '?' elsewhere stands for one character other than '/'. A final star takes
    // whatever is left, including nothing or further slashes.
    const Case cases[] = {
        {"", "", true},         {"", "/", false},         {"", "a", false},      {"*", "", true},
        {"*", "/", true},       {"*", "a/b/c", true},     {"a*", "a/b", true},   {"a*", "a", true},
        {"a*", "b", false},     {"*?", "/", false},       {"*?", "ab", false},   {"*?", "a?", true},
        {"?", "/", false},      {"?", "a", true},         {"?", "ab", false},    {"*b", "a/b", false},
        {"*b", "aab", true},    {"**", "ab", false},      {"**", "a*", true},    {"a*c", "abc", true},
        {"a*c", "ab/c", false}, {"*.log", "x.log", true}, {"a?c", "a/c", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchWildcard(c.pattern, c.text, false, true, '/'), c.match) << c.pattern << " vs " << c.text;
    // These two calls differ only in the third argument, which makes the comparison ignore letter
    // case.
    EXPECT_TRUE(MatchWildcard("A*", "abc", true, true, '/'));
    EXPECT_FALSE(MatchWildcard("A*", "abc", false, true, '/'));
}

// A pattern without a separator is compared with the bare name, so tmp matches in whatever
// directory it lies. A pattern with one is compared with directory and name joined, so /a/b/tmp
// does not match the tmp of /a/c.
TEST(ScanWildcard, ShouldExcludeMatchesNamesOrFullPathsByThePatternsSeparator) {
    KelvorStringArray patterns;
    patterns.Append("tmp");
    EXPECT_TRUE(ShouldExclude("/a/b", "tmp", patterns, false, '/'));
    patterns.Clear(true);
    patterns.Append("/a/b/tmp");
    EXPECT_TRUE(ShouldExclude("/a/b", "tmp", patterns, false, '/'));
    EXPECT_TRUE(ShouldExclude("/a/b/", "tmp", patterns, false, '/')) << "a listed directory may end with '/'";
    EXPECT_FALSE(ShouldExclude("/a/c", "tmp", patterns, false, '/'));
    // The directory and name join to \a\b\tmp, which equals the pattern /a/b/tmp once its slashes
    // are converted.
    EXPECT_TRUE(ShouldExclude("\\a\\b", "tmp", patterns, false, '\\')) << "'/' in patterns becomes the separator";
}

TEST(ScanTypeKeys, GroupKeysAndNames) {
    EXPECT_EQ(std::string(FileTypeCounts::GetKeyForGroup(13)), "GROUP-13");
    EXPECT_TRUE(FileTypeCounts::IsGroup("GROUP-2"));
    EXPECT_FALSE(FileTypeCounts::IsGroup("group-2"));
    EXPECT_FALSE(FileTypeCounts::IsGroup(".doc"));
    struct Case {
        const char* key;
        int index;
    };
    // The index comes from the digits alone, so XXXXX-5 gives 5 although IsGroup exists to test
    // the prefix. Missing digits give 0, which is also the index of a real group, so a 0 does not
    // prove that the key was well formed. A number too large for an int gives -1.
    for (const Case& c : {Case{"GROUP-x", 0}, {"GROUP-", 0}, {"GROUP-7", 7}, {"XXXXX-5", 5}, {"GROUP-99999999999", -1}})
        EXPECT_EQ(FileTypeCounts::GetGroupIndex(c.key), c.index) << c.key;
    // A key is cut to 19 characters: of these 25 letters, a to s remain.
    FileTypeCounts counts("abcdefghijklmnopqrstuvwxy");
    EXPECT_EQ(std::string(counts.Key()), "abcdefghijklmnopqrs");
    EXPECT_EQ(counts.checkState, ftcsUnchecked);
}

TEST_F(ScanRulesTest, EachGroupKeyStandsForItsWholeGroup) {
    // Indexed by group number, so group 2 has 32 extensions and group 13 has 92. Adding an
    // extension to a group or taking one away means changing its number here.
    const int members[] = {8, 43, 32, 56, 11, 78, 53, 18, 17, 26, 3, 9, 3, 92};
    folder_.includeType.value = itOnlyListedTypes;
    for (int group = 0; group < 14; ++group) {
        SetList(folder_.fileList, {FileTypeCounts::GetKeyForGroup(group).GetString()});
        // The caller owns the returned list, so each round frees its own.
        const std::unique_ptr<KelvorStringArray> extensions = GetExtensionsForGroup(group);
        EXPECT_EQ(extensions->Count(), members[group]) << FileGroupToString(group);
        for (int i = 0; i < extensions->Count(); ++i)
            EXPECT_EQ(FileState("/d", "x" + std::string(extensions->GetAt(i)->GetString())), 0)
                << FileGroupToString(group) << " " << extensions->GetAt(i)->GetString();
    }
    SetList(folder_.fileList, {"GROUP-14"});
    EXPECT_EQ(FileState("/d", "x.doc"), 5) << "a group beyond the table has no members";
}

TEST_F(ScanRulesTest, ASyncFolderReadsItsTypeGroupsFromTheDirectoryList) {
    folder_.includeType.value = itOnlyListedTypes;
    SetList(folder_.fileList, {".txt"});
    SetList(folder_.excludeDirectories, {"GROUP-2"});
    // The second argument makes this a search for a sync folder. It takes its listed types from
    // excludeDirectories, so GROUP-2 lets song.mp3 in here instead of working as a directory rule.
    BackupDirectorySearch sync(&folder_, true, nullptr);
    EXPECT_EQ(sync.GetIncludeStateForFile("/d", "song.mp3", '/'), 0);
    EXPECT_EQ(sync.GetIncludeStateForFile("/d", "a.txt", '/'), 5) << "the file list plays no part";
    // The same settings read as a backup folder give the opposite answers, since the types now
    // come from fileList.
    BackupDirectorySearch backup(&folder_, false, nullptr);
    EXPECT_EQ(backup.GetIncludeStateForFile("/d", "song.mp3", '/'), 5);
    EXPECT_EQ(backup.GetIncludeStateForFile("/d", "a.txt", '/'), 0);
}

TEST_F(ScanRulesTest, GroupZeroIncludesNamesEndingWithADot) {
    folder_.includeType.value = itOnlyListedTypes;
    SetList(folder_.fileList, {"GROUP-0"});
    // Nothing follows the dot here, yet the name counts as having a type, and group 0 holds it
    // alongside .tmp.
    EXPECT_EQ(FileState("/d", "trailing."), 0);
    EXPECT_EQ(FileState("/d", "x.tmp"), 0);
    EXPECT_EQ(FileState("/d", "x.doc"), 5);
}

// The folder belongs to a job of an online disk mounted at mount.
class ScanMountTest : public ScanRulesTest {
protected:
    // Links folder to job and job to disk through the owner pointers, the only way from the folder
    // a search is given to the mount path. A test may call it again to move the mount, because
    // Search() starts afresh each time.
    void MountAt(const std::string& mount) {
        disk_.networkDrive.mountPath.value = mount.c_str();
        job_.owner = &disk_;
        folder_.owner = &job_;
    }
    BucketConfig disk_;
    BackupJobConfig job_;
};

TEST_F(ScanMountTest, DirectoriesInsideTheDisksMountAreLeftOut) {
    MountAt("/mnt/disk");
    // The mount point itself is not inside the mount, so it stays included.
    EXPECT_EQ(DirectoryState("/mnt", "disk"), 0);
    EXPECT_EQ(DirectoryState("/mnt/disk", "x"), 4);
    EXPECT_EQ(DirectoryState("/mnt/disk/x", "y"), 4);
    // The mount path has to end at a separator to count as a parent, so /mnt/diskette is not taken
    // for part of /mnt/disk.
    EXPECT_EQ(DirectoryState("/mnt/diskette", "y"), 0);
    EXPECT_EQ(FileState("/mnt/disk", "f"), 0) << "files follow the file rules alone";
    MountAt("/mnt/disk/");
    EXPECT_EQ(DirectoryState("/mnt/disk", "x"), 4) << "a mount path with a final '/' names the same place";
    MountAt("");
    EXPECT_EQ(DirectoryState("/mnt/disk", "x"), 0);
}

TEST_F(ScanMountTest, TheWalkReportsTheMountButNeverEntersWhatLiesInside) {
    MountAt(temp_.File("mnt/disk"));
    folder_.directoryName.value = temp_.Path().c_str();
    MakeFile("mnt/disk/file");
    MakeFile("mnt/disk/inner/deep");
    std::vector<std::string> lines = Walk();
    std::sort(lines.begin(), lines.end());
    // The walk does enter mnt/disk, so the file directly in it is listed with 0. The directory
    // inner is reported with 4 and not entered, so inner/deep is missing.
    EXPECT_EQ(lines, (std::vector<std::string>{"D mnt 0", "D mnt/disk 0", "D mnt/disk/inner 4", "F mnt/disk/file 0"}));
}

// The service keeps its state in folders inside the scanned tree: the
// system folders of the environment, and a cache directory of its settings.
class ScanServiceFoldersTest : public ScanRulesTest {
protected:
    ScanServiceFoldersTest() {
        folder_.directoryName.value = temp_.Path().c_str();
        // The final '/' here and on the system cache directory below must make no difference: the
        // walks still have to recognise both folders.
        service_.cacheDirectory.Set((temp_.File("data/kdcache") + "/").c_str());
        for (const char* file : {"etc/kelvordisk/settings.xml", "var/cache/kelvordisk/server-cache/cache.db",
                                 "data/kdcache/bucket/x-backup.db", "home/.kelvordisk/settings.xml", "keep/file"})
            MakeFile(file);
    }
    // The walk's lines, sorted, as the user uid (0: root) with HOME in temp.
    std::vector<std::string> WalkAs(unsigned uid) {
        KelvorPortEnvironment environment;
        environment.systemDataDirectory = temp_.File("etc/kelvordisk").c_str();
        environment.systemCacheDirectory = (temp_.File("var/cache/kelvordisk") + "/").c_str();
        const std::string home = temp_.File("home");
        // Only HOME is answered, and other variables count as unset. The path is captured by
        // value, so the function does not depend on the local variable.
        environment.getEnvironment = [home](const char* name, CStr& value) {
            if (std::string(name) != "HOME") return false;
            value = home.c_str();
            return true;
        };
        // The user is only pretended, so the root case can be tested without being root.
        environment.effectiveUserId = [uid] { return uid; };
        // Put in place before the search is built, so that both its construction and its walk see
        // the temp folders and not those of the machine.
        ScopedPortEnvironment scoped(std::move(environment));
        ScanRecorder recorder(temp_.Path());
        RecordingSearch search(&folder_, &recorder, false, &service_);
        EXPECT_TRUE(search.EnumerateFiles(&recorder, false, nullptr, false, false, false, false));
        std::sort(recorder.lines.begin(), recorder.lines.end());
        return recorder.lines;
    }
    GlobalConfig service_;
};

// As root the system folders belong to the service and the one in the home does not; as user 1000
// it is the other way round. The cache directory from the settings is left out in both cases. A
// folder left out keeps its own line with state 4, but nothing below it appears.
TEST_F(ScanServiceFoldersTest, TheServicesOwnFoldersAreReportedAsExcludedAndNeverEntered) {
    auto hooks = std::make_shared<HookRecorder>();
    const std::shared_ptr<KEventHooks> previous = SetEventHooks(hooks);
    // Raised so that the message counted below reaches the recorder; the old level is kept to be
    // put back.
    const int level = kelvorDebugLevel.exchange(3);
    const std::vector<std::string> asRoot = WalkAs(0);
    // Level and hooks go back before the checks, so the walk as user 1000 and later tests run with
    // the usual logging.
    kelvorDebugLevel = level;
    SetEventHooks(previous);
    EXPECT_EQ(asRoot, (std::vector<std::string>{"D data 0", "D data/kdcache 4", "D etc 0", "D etc/kelvordisk 4",
                                                "D home 0", "D home/.kelvordisk 0", "D keep 0", "D var 0",
                                                "D var/cache 0", "D var/cache/kelvordisk 4",
                                                "F home/.kelvordisk/settings.xml 0", "F keep/file 0"}));
    // One message for each folder left out of the root walk: data/kdcache, etc/kelvordisk and
    // var/cache/kelvordisk.
    EXPECT_EQ(std::count_if(hooks->lines.begin(), hooks->lines.end(),
                            [](const std::string& line) {
                                return line.find("Leaving out the service's own folder") != std::string::npos;
                            }),
              3);
    // Another user's service keeps everything in its home.
    EXPECT_EQ(
        WalkAs(1000),
        (std::vector<std::string>{
            "D data 0", "D data/kdcache 4", "D etc 0", "D etc/kelvordisk 0", "D home 0", "D home/.kelvordisk 4",
            "D keep 0", "D var 0", "D var/cache 0", "D var/cache/kelvordisk 0", "D var/cache/kelvordisk/server-cache 0",
            "F etc/kelvordisk/settings.xml 0", "F keep/file 0", "F var/cache/kelvordisk/server-cache/cache.db 0"}));
}

TEST_F(ScanServiceFoldersTest, TheDecisionNamesTheFolderWhereverItIsAsked) {
    // Also asked for the names of a listing of the online disk (sync).
    RecordingSearch search(&folder_, nullptr, true, &service_);
    EXPECT_EQ(search.GetIncludeStateForDirectory(temp_.Path().c_str(), "data", '/'), bfiIncluded);
    EXPECT_EQ(search.GetIncludeStateForDirectory(temp_.File("data").c_str(), "kdcache", '/'), bfiWildcardExcluded);
    // A directory given with a final '/' must join with the name to the same path as one given
    // without.
    EXPECT_EQ(search.GetIncludeStateForDirectory((temp_.File("data") + "/").c_str(), "kdcache", '/'),
              bfiWildcardExcluded);
    // The whole name has to match, so kdcache2 does not fall under the rule for kdcache.
    EXPECT_EQ(search.GetIncludeStateForDirectory(temp_.File("data").c_str(), "kdcache2", '/'), bfiIncluded);
    EXPECT_EQ(search.GetIncludeStateForFile(temp_.File("data").c_str(), "kdcache", '/'), bfiIncluded)
        << "a file of that name is no folder of the service";
    // A walk that starts inside one, even right below the folder, finds nothing.
    service_.cacheDirectory.Set(temp_.File("kdcache").c_str());
    MakeFile("kdcache/bucket/cache.db");
    RecordingSearch walk(&folder_, nullptr, false, &service_);
    // Here kdcache lies right below the scanned folder. A rule in excludeDirectories is not tried
    // on that level for a start path, but the service's own folders are.
    EXPECT_TRUE(walk.StartDirectoryExcluded(temp_.File("kdcache/bucket").c_str()));
    EXPECT_TRUE(walk.StartDirectoryExcluded(temp_.File("kdcache/").c_str()));
    EXPECT_FALSE(walk.StartDirectoryExcluded(temp_.File("keep").c_str()));
    ScanRecorder recorder(temp_.Path());
    EXPECT_FALSE(
        walk.EnumerateFiles(&recorder, false, temp_.File("kdcache/bucket").c_str(), false, false, false, false));
    EXPECT_TRUE(recorder.lines.empty());
    // A relative cache directory counts from the working directory.
    service_.cacheDirectory.Set("./cache/");
    // The leading "./" and the final '/' are both dropped, so the result is the application
    // directory followed by cache. The cache directory comes first among the paths.
    EXPECT_EQ(ServiceFolders(&service_).Paths().front(), GetApplicationDirectoryUTF8() + "cache");
}

TEST_F(ScanRulesTest, AMissingFolderReportsNothingAndCompletes) {
    folder_.directoryName.value = temp_.File("missing").c_str();
    bool completed = false;
    EXPECT_TRUE(Walk(nullptr, &completed).empty());
    // A folder that does not exist counts as a completed walk, unlike an excluded start path, for
    // which EnumerateFiles returns false.
    EXPECT_TRUE(completed);
}

// The scanned folder is a, and the rule c applies to parts of the start path from the second level
// below it. So a/b/c is refused, while a/c, right below the folder, is walked and its file g
// reported.
TEST_F(ScanRulesTest, AStartPathBelowAnExcludedDirectoryReportsNothing) {
    folder_.directoryName.value = temp_.File("a").c_str();
    SetList(folder_.excludeDirectories, {"c"});
    MakeFile("a/b/c/f");
    MakeFile("a/c/g");
    // Starts as true so that the false checked below must come from the walk.
    bool completed = true;
    EXPECT_TRUE(Walk(temp_.File("a/b/c").c_str(), &completed).empty());
    EXPECT_FALSE(completed);
    EXPECT_TRUE(Search().StartDirectoryExcluded(temp_.File("a/b/c/").c_str())) << "a final '/' changes nothing";
    EXPECT_EQ(Walk(temp_.File("a/c").c_str(), &completed), (std::vector<std::string>{"F a/c/g 0"}))
        << "the level right below the folder is not tested";
    EXPECT_TRUE(completed);
}

TEST_F(ScanRulesTest, ExcludedEntriesGoToTheSearchWhenAskedAndAreNeverEntered) {
    folder_.directoryName.value = temp_.Path().c_str();
    SetList(folder_.excludeDirectories, {"skip"});
    SetList(folder_.excludeFiles, {"*.o"});
    MakeFile("keep.c");
    MakeFile("keep.o");
    MakeFile("skip/inner.c");
    ScanRecorder recorder(temp_.Path());
    RecordingSearch search(&folder_, &recorder);
    // The second argument sends excluded entries to the search, whose recording subclass writes
    // them as X lines into the same recorder. The receiver then gets only keep.c. In the other
    // walks this argument is false and excluded entries reach the receiver with their state.
    EXPECT_TRUE(search.EnumerateFiles(&recorder, true, nullptr, false, false, false, false));
    std::sort(recorder.lines.begin(), recorder.lines.end());
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"F keep.c 0", "X keep.o", "X skip"}));
}

TEST_F(ScanRulesTest, AReceiverCanStopTheWalk) {
    folder_.directoryName.value = temp_.Path().c_str();
    for (const char* name : {"a", "b", "c", "d"}) MakeFile(name);
    ScanRecorder recorder(temp_.Path());
    recorder.stopAfter = 2;
    BackupDirectorySearch search(&folder_, false, nullptr);
    EXPECT_FALSE(search.EnumerateFiles(&recorder, false, nullptr, false, false, false, false));
    // Which two of the four files arrive first depends on the listing order, so only their number
    // is checked.
    EXPECT_EQ(recorder.lines.size(), 2u);
}

TEST_F(ScanRulesTest, CollectedFilesGetTheirRemotePathBelowTheBasePath) {
    folder_.directoryName.value = temp_.Path().c_str();
    folder_.basePath.value = "/Backups/host/";
    MakeFile("top.txt");
    MakeFile("sub/deeper/inner.txt");
    BackupDirectorySearch search(&folder_, false, nullptr);
    BackupThreadSearchData data(nullptr);
    EXPECT_TRUE(data.EnumerateJobFiles(&search));
    std::vector<std::string> found;
    for (int i = 0; i < data.Count(); ++i) {
        const BackupFile* file = data.GetAt(i);
        // The remote path holds the directory only, without the final '/' of the base path, and
        // the name is kept apart. For sub/deeper/inner.txt that gives /Backups/host/sub/deeper and
        // inner.txt.
        found.push_back(std::string(file->remotePath) + " " + file->name);
        EXPECT_EQ(file->status, fsFound);
        EXPECT_EQ(file->size, 1);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"/Backups/host top.txt", "/Backups/host/sub/deeper inner.txt"}));
    // Two files of one byte each, as MakeFile writes them.
    EXPECT_EQ(data.totalBackupSize, 2);
}

}  // namespace

namespace {

TEST_F(ScanRulesTest, OddPatternsAndNamesGetPlainAnswers) {
    const std::string longPattern = std::string(2500, 'a') + std::string(2500, '*');
    const std::string longName(1025, 'n');
    const std::string badUtf8 = "bad\xff\xfe.txt";
    struct Case {
        std::string pattern;
        std::string name;
        int state;
    };
    // Names are compared as bytes, so invalid UTF-8 and a line break match like other characters.
    // In the long pattern the first star is followed by another, which is then literal, so a name
    // without a '*' gives 0. With 4999 letters and a single final star, the star takes "tail" and
    // the answer is 3.
    const Case cases[] = {
        {"", "x", 0},
        {"", "", 3},
        {"*", "x", 3},
        {"*", badUtf8, 3},
        {"/", "x", 0},
        {"**", "x", 0},
        {"**", "a*", 3},
        {longPattern, "x", 0},
        {longPattern, std::string(2500, 'a') + "tail", 0},
        {"*.txt", badUtf8, 3},
        {std::string(4999, 'a') + "*", std::string(4999, 'a') + "tail", 3},
        {"*.txt", "line\nbreak.txt", 3},
        {"*", longName, 3},
        {"x", longName, 0},
    };
    for (const Case& c : cases) {
        SetList(folder_.excludeFiles, {c.pattern});
        EXPECT_EQ(FileState("/d", c.name), c.state)
            << "pattern of " << c.pattern.size() << " bytes, name " << c.name.substr(0, 20);
    }
}

TEST_F(ScanRulesTest, OddSettingsGetPlainAnswers) {
    folder_.includeType.value = static_cast<IncludeTypeSetting>(9);
    SetList(folder_.fileList, {".txt"});
    EXPECT_EQ(FileState("/d", "a.txt"), 0) << "an unknown include type includes";
    // An empty list is taken at its word in both modes: the first then leaves out a.txt, the
    // second keeps it.
    SetList(folder_.fileList, {});
    folder_.includeType.value = itOnlyListedTypes;
    EXPECT_EQ(FileState("/d", "a.txt"), 5) << "no listed type: nothing is of a listed type";
    folder_.includeType.value = itAllButListedTypes;
    EXPECT_EQ(FileState("/d", "a.txt"), 0);
}

TEST_F(ScanRulesTest, TheScanSeesTheBasePathAsTheSettingsLoadLeavesIt) {
    MakeFile("sub/f");
    const std::string text = "<x><BackupDirectoryConfig><directoryName>" + temp_.Path() +
                             "</directoryName><basePath>Backups\\host</basePath>"
                             "<excludeFiles><value>*.o</value></excludeFiles></BackupDirectoryConfig></x>";
    // Loading turns Backups\host into /Backups/host/, with slashes at both ends and the backslash
    // converted. Tests that assign basePath.value directly bypass this step. The search below only
    // borrows the loaded object, which therefore has to outlive it.
    std::unique_ptr<BackupDirectoryConfig> loaded(BackupDirectoryConfig::CreateFromXML(text.c_str(), nullptr, 0));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::string(loaded->basePath.value), "/Backups/host/");
    BackupDirectorySearch search(loaded.get(), false, nullptr);
    BackupThreadSearchData data(nullptr);
    EXPECT_TRUE(data.EnumerateJobFiles(&search));
    ASSERT_EQ(data.Count(), 1);
    EXPECT_EQ(std::string(data.GetAt(0)->remotePath), "/Backups/host/sub");
}

}  // namespace
