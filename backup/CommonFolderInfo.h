#pragma once
// CommonFolderInfo: a user's well-known folder the selection editor offers
// under the user's node. On this platform that is the home directory alone.

#include <vector>

#include "backup/BackupSelectionTypes.h"
#include "foundation/CStr.h"

struct CommonFolderInfo {
    FolderIconType icon = fitFolder;
    CStr path;
    CStr displayName;
};

// The user's home directory ("Home Directory", icon 6) when the user
// database knows the user; otherwise empty.
std::vector<CommonFolderInfo> GetPlatformCommonFoldersList(const char* user);
