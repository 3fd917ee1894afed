#pragma once
// The numbers the backup selection editor sends to the management front end:
// node kinds, check states, option panels and folder icons. They travel as
// integers, so their values never change.

// How a folder's directory setting was found.
enum BackupDirMatch : int {
    bdmExact = 0,   // the setting's "directoryName" is the folder
    bdmParent = 1,  // a parent setting covers the folder
};

// The check box of a folder in the editor's tree.
enum BackupNodeCheckState : int {
    ncsNone = 0,                  // not a folder
    ncsUnchecked = 1,             // nothing covers it and nothing lies inside it
    ncsChildChecked = 2,          // not covered, but a backup directory lies at or below it
    ncsChecked = 3,               // a backup directory with the default rules
    ncsCheckedCustom = 4,         // a backup directory with any other rules
    ncsParentChecked = 5,         // covered by a parent that does not narrow it
    ncsParentCheckedCustom = 6,   // covered by a parent whose rules narrow it
    ncsManualExcluded = 7,        // matched by the parent's "excludeDirectories"
    ncsWildcardExcluded = 8,      // it or an ancestor matched by "excludeDirectoriesWildcard"
    ncsParentManualExcluded = 9,  // an ancestor is in "excludeDirectories"
};

// Kinds of tree nodes (1, 3 and 6 are never created here).
enum BackupNodeType : int {
    bntRoot = 0,
    bntOtherUsers = 2,
    bntAllFolders = 4,
    bntUser = 5,
    bntFolder = 7,
};

// The option panel the front end shows for the selected node.
enum BackupViewType : int {
    bvtFolderOptions = 1,  // include type and subfolders
    bvtUserList = 2,       // "Other Users" and user nodes
    bvtAllFolders = 3,
    bvtInsideBackup = 5,  // a folder inside a backup directory
    bvtExcluded = 6,      // an excluded folder, with the reason
};

enum FolderIconType : int {
    fitFolder = 0,
    fitHomeDirectory = 6,
};
