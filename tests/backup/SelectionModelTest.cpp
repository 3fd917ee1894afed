// The backup selection model against a recording view: the tree, clicks on
// folders, files and file types, mount paths, finding a path and large
// listings. Users come from a user database file of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupSelectionController.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KelvorPortEnvironment.h"
#include "tests/backup/support/RecordingSelectionView.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using Lines = std::vector<std::string>;

// The tests drive the controller with the calls a front end makes and check the outcome in three
// places: the lines recorded by view_, the node and file states in LocalView, and the job
// configuration reached through job_ or Setting. Init has to come first for nearly all of this,
// because it hands over the view and the job.
class SelectionModelTest : public ::testing::Test {
protected:
    // UsersOf can read temp_ here because members are initialised in declaration order and temp_
    // stands before environment_.
    SelectionModelTest() : environment_(UsersOf(temp_)) {}

    // Two regular users, each with nothing but a home directory.
    static KelvorPortEnvironment UsersOf(const KDTestTempDir& temp) {
        // mkdir makes a single level, so home has to exist before the user folders below it.
        mkdir(temp.File("home").c_str(), 0755);
        // The stream is flushed and closed when this function returns, so the file is complete
        // before environment_ is built from the result.
        std::ofstream passwd(temp.File("passwd"));
        for (const char* user : {"alice", "bob"}) {
            mkdir(temp.File(std::string("home/") + user).c_str(), 0755);
            passwd << user << ":x:1000:1000::" << temp.File(std::string("home/") + user) << ":/bin/sh\n";
        }
        KelvorPortEnvironment environment;
        environment.passwdPath = temp.File("passwd").c_str();
        environment.regularHomePrefix = temp.File("home/").c_str();
        return environment;
    }

    // Without a job, the controller starts from an empty configuration, so a test that passes none
    // begins with no backup directories.
    void Init(std::unique_ptr<BackupJobConfig> job = nullptr, std::vector<std::string> mounts = {}) {
        if (!job) job = std::make_unique<BackupJobConfig>();
        // The plain pointer has to be taken before the move below, which leaves job null.
        job_ = job.get();
        KelvorStringArray mountPaths;
        for (const std::string& mount : mounts) mountPaths.Append(mount.c_str());
        controller_.Init(&view_, std::move(job), mountPaths, "alice");
    }

    // Makes the folder with its missing parents and returns the full path. Results of mkdir are
    // ignored because the upper levels exist already.
    std::string Dir(const std::string& relative) {
        const std::string path = temp_.File(relative);
        // The search starts at 1 to skip the root slash, then cuts the path at each later slash:
        // /tmp/t/a/b gives /tmp, /tmp/t and /tmp/t/a. The last level has no slash after it and
        // needs the mkdir below the loop.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        mkdir(path.c_str(), 0755);
        return path;
    }

    // A failed assertion here returns from this helper only; the calling test goes on with the
    // failure recorded.
    static void Touch(const std::string& path) {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }

    // The node of a folder, found the way the front end finds it; 0 when absent.
    int Node(const std::string& path) {
        // This has side effects: folders on the way are added to the view and the found node is
        // selected. Tests that compare recorded lines therefore call view_.Take() after Node.
        controller_.ExpandPath(path.c_str());
        // The lookup uses find because operator[] would insert the path, and a later count of it
        // would then be wrong.
        const auto found = view_.nodeByPath.find(path);
        return found == view_.nodeByPath.end() ? 0 : found->second;
    }

    // The state of a node, or -1 for an ID the local view does not know, so a missing node fails a
    // comparison instead of crashing the test.
    int State(int node) {
        const SelectionTreeNode* n = controller_.LocalView().GetNodeByID(node);
        return n ? n->checkState : -1;
    }

    // Null when the folder has no backup directory of its own, even if a parent covers it. Look it
    // up again after a click, since a click can remove the entry.
    BackupDirectoryConfig* Setting(const std::string& path) {
        return controller_.Oracle()->GetExactBackupDirForDirectory(path.c_str());
    }

    static Lines Strings(const ConfigStringArray& list) {
        Lines strings;
        for (int i = 0; i < list.strings.Count(); ++i) strings.push_back(list.strings.GetAt(i)->GetString());
        return strings;
    }

    KDTestTempDir temp_;
    ScopedPortEnvironment environment_;
    // Declared before the controller, which is given its address in Init, so the view is destroyed
    // after the controller.
    RecordingSelectionView view_;
    BackupSelectionController controller_;
    BackupJobConfig* job_ = nullptr;  // owned by the controller's oracle
};

TEST_F(SelectionModelTest, UsersWithOnlyAHomeDirectoryGetNoOtherUsersNode) {
    Init();
    EXPECT_EQ(view_.Take(), (Lines{"AddFolderTreeNode 1 0 4 All Folders  1 0 0 ", "ExpandDefaultTreeNode"}));
    EXPECT_EQ(controller_.AllFoldersNode(), 1);
    EXPECT_EQ(controller_.OtherUsersNode(), -1);
}

TEST_F(SelectionModelTest, AHomeDirectoryIsTheOnlyCommonFolder) {
    // No Init is needed for this call: it works from the user name and the user database alone.
    const std::vector<CommonFolderInfo> folders = controller_.GetCommonFoldersList("bob");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(std::string(folders[0].path), temp_.File("home/bob"));
    EXPECT_EQ(std::string(folders[0].displayName), "Home Directory");
    EXPECT_EQ(folders[0].icon, fitHomeDirectory);
    // A name missing from the user database gives an empty list, not an exception.
    EXPECT_TRUE(controller_.GetCommonFoldersList("nobody-here").empty());
}

TEST_F(SelectionModelTest, ClickingAnUncheckedFolderMakesAndRemovesABackupDirectory) {
    const std::string data = Dir("data");
    Init();
    const int node = Node(data);
    ASSERT_NE(node, 0);
    EXPECT_EQ(State(node), ncsUnchecked);
    controller_.OnNodeChecked(node);
    EXPECT_EQ(State(node), ncsChecked);
    ASSERT_NE(Setting(data), nullptr);
    EXPECT_EQ(Setting(data)->includeType.value, itAllFiles);
    EXPECT_TRUE(Setting(data)->includeSubdirs.value);
    // Finding data has already listed its parent, so the map holds the parent's node. The parent
    // has no setting of its own and only reflects the checked child.
    EXPECT_EQ(State(view_.nodeByPath[temp_.Path()]), ncsChildChecked);
    // The second click removes the whole entry instead of keeping one that is switched off.
    controller_.OnNodeChecked(node);
    EXPECT_EQ(State(node), ncsUnchecked);
    EXPECT_EQ(Setting(data), nullptr);
    EXPECT_EQ(State(view_.nodeByPath[temp_.Path()]), ncsUnchecked);
}

TEST_F(SelectionModelTest, ClickingAFolderInsideABackupDirectoryExcludesItAndBack) {
    const std::string sub = Dir("data/sub");
    Init();
    controller_.OnNodeChecked(Node(temp_.File("data")));
    const int node = Node(sub);
    // The folder has no entry of its own and takes its state from the checked parent.
    EXPECT_EQ(State(node), ncsParentChecked);
    controller_.OnNodeChecked(node);
    EXPECT_EQ(State(node), ncsManualExcluded);
    // The exclusion is stored in the parent's entry, which is why the parent turns to the custom
    // state below.
    EXPECT_EQ(Strings(Setting(temp_.File("data"))->excludeDirectories), Lines{sub});
    EXPECT_EQ(State(Node(temp_.File("data"))), ncsCheckedCustom);
    controller_.OnNodeChecked(node);
    // Either inherited state is accepted after the exclusion is lifted; the fixed requirement is
    // the empty exclude list below.
    EXPECT_TRUE(State(node) == ncsParentChecked || State(node) == ncsParentCheckedCustom) << State(node);
    EXPECT_TRUE(Strings(Setting(temp_.File("data"))->excludeDirectories).empty());
}

TEST_F(SelectionModelTest, AWildcardExcludedFolderOnlyShowsTheMessage) {
    const std::string cache = Dir("data/cache1");
    auto job = std::make_unique<BackupJobConfig>();
    auto folder = std::make_unique<BackupDirectoryConfig>();
    folder->directoryName.Set(temp_.File("data").c_str());
    folder->excludeDirectoriesWildcard.strings.Append("cache*");
    // release gives up ownership, so folder is null from here on and must not be used.
    job->AddBackupDirectoryConfig(folder.release());
    Init(std::move(job));
    const int node = Node(cache);
    EXPECT_EQ(State(node), ncsWildcardExcluded);
    // Drops the lines recorded while the path was expanded, so the comparison below sees the click
    // alone.
    view_.Take();
    controller_.OnNodeChecked(node);
    EXPECT_EQ(view_.Take(), Lines{"DisplayErrorMessage Unable to add folder to backup"});
    EXPECT_EQ(view_.messages.back(),
              "The folder you selected has been excluded by a wildcard filter on the parent folder.\n"
              "You must change the wildcard filter to backup this folder.");
    // The refused click neither adds an entry for cache1 nor, as the next check shows, touches the
    // list of excluded folders.
    EXPECT_EQ(job_->backupDirectories.Count(), 1);
    EXPECT_TRUE(Strings(Setting(temp_.File("data"))->excludeDirectories).empty());
}

TEST_F(SelectionModelTest, ClickingAnUnselectedFileMakesAListOfFilesHoldingIt) {
    const std::string plain = Dir("plain");
    Touch(plain + "/file.txt");
    Touch(plain + "/other.txt");
    Init();
    const int node = Node(plain);
    controller_.OnSelectedNodeChanged(node, true);
    EXPECT_EQ(view_.With("AddFiles"), Lines{"AddFiles 2"});
    // Starts with a different value from the expected one, so the check proves that
    // GetSelectedFile wrote to it.
    BackupFileIncludeState state = bfiIncluded;
    ASSERT_TRUE(controller_.LocalView().GetSelectedFile("file.txt", state));
    EXPECT_EQ(state, bfiNotSelected);
    controller_.OnFileChecked("file.txt");
    ASSERT_NE(Setting(plain), nullptr);
    EXPECT_EQ(Setting(plain)->includeType.value, itOnlyFileList);
    EXPECT_EQ(Strings(Setting(plain)->fileList), Lines{"file.txt"});
    ASSERT_TRUE(controller_.LocalView().GetSelectedFile("file.txt", state));
    EXPECT_EQ(state, bfiIncluded);
    // A name that is not in the current listing is ignored, so the list cannot gain files the
    // folder does not hold.
    controller_.OnFileChecked("not-listed.txt");
    EXPECT_EQ(Strings(Setting(plain)->fileList), Lines{"file.txt"});
}

TEST_F(SelectionModelTest, CheckingThePicturesGroupReplacesItsExtensions) {
    const std::string pics = Dir("pics");
    auto job = std::make_unique<BackupJobConfig>();
    auto folder = std::make_unique<BackupDirectoryConfig>();
    folder->directoryName.Set(pics.c_str());
    folder->includeType.Set(itOnlyListedTypes);
    // The document type stands between the two picture types, so the removal has to work on both
    // sides of an entry that stays.
    for (const char* type : {".png", ".doc", ".jpg"}) folder->fileList.strings.Append(type);
    job->AddBackupDirectoryConfig(folder.release());
    Init(std::move(job));
    controller_.OnSelectedNodeChanged(Node(pics), true);
    // The list holds .png, so the lookup ignores case.
    EXPECT_EQ(controller_.LocalView().GetFileTypeChecked(".PNG"), ftcsChecked);
    // Checking the group drops the extensions it covers and appends the group: .png, .doc, .jpg
    // becomes .doc, GROUP-5.
    controller_.OnFileTypeChecked("GROUP-5");
    EXPECT_EQ(Strings(Setting(pics)->fileList), (Lines{".doc", "GROUP-5"}));
    EXPECT_EQ(controller_.LocalView().GetFileTypeChecked(".png"), ftcsCheckedByGroup);
    // .gif was not in the list at any time, so its state can come only from the group.
    EXPECT_EQ(controller_.LocalView().GetFileTypeChecked(".gif"), ftcsCheckedByGroup);
    view_.Take();
    controller_.OnFileTypeChecked(".png");
    EXPECT_EQ(view_.With("DisplayErrorMessage"), Lines{"DisplayErrorMessage Unable to uncheck"});
    EXPECT_EQ(view_.messages.back(),
              "This file type is selected because you have selected All Pictures, it cannot be unchecked by itself");
    EXPECT_EQ(Strings(Setting(pics)->fileList), (Lines{".doc", "GROUP-5"}));
    // Unchecking the group does not bring back .png and .jpg, which were removed when it was
    // checked.
    controller_.OnFileTypeChecked("GROUP-5");
    EXPECT_EQ(Strings(Setting(pics)->fileList), Lines{".doc"});
    EXPECT_EQ(controller_.LocalView().GetFileTypeChecked(".png"), ftcsUnchecked);
}

TEST_F(SelectionModelTest, AMountPathIsNeverShown) {
    const std::string disk = Dir("mnt/disk");
    const std::string other = Dir("mnt/other");
    Init(nullptr, {disk});
    // The sibling proves that mnt was listed, so the missing disk node is due to the mount path
    // and not to a failed expansion.
    EXPECT_NE(Node(other), 0);
    EXPECT_EQ(Node(disk), 0);
    EXPECT_EQ(view_.nodeByPath.count(disk), 0u);
}

TEST_F(SelectionModelTest, FindingAPathExpandsEachLevelAndSelectsIt) {
    const std::string deep = Dir("a/b/c/d");
    Init();
    const int node = Node(deep);
    ASSERT_NE(node, 0);
    // One selection is recorded although several levels were expanded: only the last level is
    // selected.
    EXPECT_EQ(view_.With("SelectTreeNode"), Lines{"SelectTreeNode " + std::to_string(node)});
    for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(view_.nodeByPath.count(temp_.File(level)), 1u) << level;
    view_.Take();
    // The folder a was listed before, so this search adds no nodes, and a failed search selects
    // nothing, not even the deepest folder it reached.
    EXPECT_EQ(Node(temp_.File("a/missing")), 0);
    EXPECT_TRUE(view_.With("SelectTreeNode").empty());
    EXPECT_TRUE(view_.With("AddFolderTreeNode").empty());
    // One component of 4096 characters, far above the 255 bytes Linux file systems commonly allow
    // for a name.
    controller_.ExpandPath(std::string(4096, 'x').c_str());
    // Not valid UTF-8: FF and FE do not occur in it, and C3 needs a byte after it.
    controller_.ExpandPath("/\xff\xfe/\xc3");
    EXPECT_TRUE(view_.With("SelectTreeNode").empty());
}

TEST_F(SelectionModelTest, ALargeFolderArrivesInBatches) {
    const std::string many = Dir("many");
    // Most names are links to a few files (a file takes at most 65,000): a
    // name is all a listing sees, and a link costs no inode to make or free.
    constexpr int kNamesPerFile = 50000;
    for (int i = 0; i < 250000; ++i) {
        const std::string name = many + "/f" + std::to_string(i);
        // Every 50,000th name is a real file and the names after it link to that file: f50001
        // links to f50000. Five files with 49,999 further links each stay below the limit.
        if (i % kNamesPerFile == 0)
            Touch(name);
        else
            ASSERT_EQ(link((many + "/f" + std::to_string(i - i % kNamesPerFile)).c_str(), name.c_str()), 0) << i;
    }
    Init();
    const int node = Node(many);
    view_.Take();
    controller_.OnSelectedNodeChanged(node, true);
    // Batches hold at most 100,000 names, and the rest of 50,000 is still delivered as a smaller
    // last batch.
    EXPECT_EQ(view_.With("AddFiles"), (Lines{"AddFiles 100000", "AddFiles 100000", "AddFiles 50000"}));
    EXPECT_EQ(controller_.LocalView().FileCount(), 250000u);
}

TEST_F(SelectionModelTest, UnknownNodesAndNonFoldersAreIgnored) {
    Init();
    view_.Take();
    controller_.OnNodeChecked(999);
    controller_.OnSelectedNodeChanged(999, true);
    // This node exists but stands for no single folder, so it cannot carry backup options.
    controller_.OnBackupOptionsChanged(controller_.AllFoldersNode(), itAllFiles, true);
    controller_.OnFolderExcludedChanged(999, true);
    // No folder has been selected, so there is no listing or entry for the file and type clicks to
    // act on.
    controller_.OnFileChecked("none");
    controller_.OnFileTypeChecked(".doc");
    // Ignored calls are silent: not even an error message reaches the view.
    EXPECT_TRUE(view_.Take().empty());
    EXPECT_EQ(job_->backupDirectories.Count(), 0);
}

TEST_F(SelectionModelTest, EveryOperationNeedsInitFirst) {
    // ThrownBy turns the exception into a value. Its message is the text of the failed condition,
    // so rewording that condition breaks these checks.
    EXPECT_EQ(ThrownBy([&] { controller_.OnNodeChecked(1); }).message, "NULL != oracle");
    EXPECT_EQ(ThrownBy([&] { controller_.ExpandPath("/"); }).message, "NULL != oracle");
    EXPECT_EQ(ThrownBy([&] { controller_.CreateBackupJobConfig(); }).code, xAssertFailed);
}

}  // namespace
