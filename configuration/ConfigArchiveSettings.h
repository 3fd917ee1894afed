#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigInt.h"
#include "configuration/ConfigStringArray.h"

// Archive of replaced and deleted file versions (online disks and jobs).
class ConfigArchiveSettings : public ConfigAggregate {
public:
    explicit ConfigArchiveSettings(const char* itemName);
    ConfigArchiveSettings(const ConfigArchiveSettings& source, bool keepModified);

    ConfigBool archiveUpdated{"archiveUpdated", true};  // keep the old version of a changed file
    ConfigBool archiveDeleted{"archiveDeleted", true};  // keep a deleted file
    ConfigInt maxArchiveSize{"maxArchiveSize", 5000};
    ConfigInt maxArchiveCount{"maxArchiveCount", 10};  // old versions kept per file
    ConfigBool enableExcludeTypes{"enableExcludeTypes", false};
    ConfigBool enableExcludeFolders{"enableExcludeFolders", false};
    ConfigStringArray archiveExcludeTypes{"archiveExcludeTypes"};
    ConfigStringArray archiveExcludeFolders{"archiveExcludeFolders"};

private:
    void UpdateItems();
};
