/*
 * Looks up the user's home directory and returns it as a one-entry list, or an empty list on
 * failure.
 */
#include "backup/CommonFolderInfo.h"

#include "foundation/KelvorPortUsers.h"

std::vector<CommonFolderInfo> GetPlatformCommonFoldersList(const char* user) {
    std::vector<CommonFolderInfo> folders;
    CStr home;
    if (GetHomeDirectoryForUser(user, home))
        folders.push_back(CommonFolderInfo{fitHomeDirectory, home, "Home Directory"});
    return folders;
}
