#pragma once

#include "configuration/BackupEnums.h"
#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigEnum.h"
#include "configuration/ConfigInt.h"
#include "configuration/ConfigString.h"
#include "configuration/ConfigStringArray.h"
#include "foundation/KelvorListLinks.h"

class BackupJobConfig;

// One folder of a backup job, or one sync folder of an online disk. Element
// always "BackupDirectoryConfig". Ids come from BackupJobConfig's counter.
class BackupDirectoryConfig : public ConfigAggregate, public KelvorListLinks<BackupDirectoryConfig> {
public:
    BackupDirectoryConfig();
    // Deep copy; the owner is not copied.
    BackupDirectoryConfig(const BackupDirectoryConfig& source, bool keepModified);

    // The aggregate load, then "basePath" made '/'-separated with one leading and
    // one trailing '/' (written directly; modified untouched).
    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;

    // A new folder (caller owns it) from a text whose root holds a
    // "BackupDirectoryConfig" element; without one the folder keeps its
    // defaults. Text that does not parse throws code 10 "xXMLParseFailed".
    static BackupDirectoryConfig* CreateFromXML(const char* text, const char* key, int flags);

    ConfigString directoryName{"directoryName", ""};
    ConfigInt backupDirectoryID{"backupDirectoryID", 0};
    ConfigBool includeSubdirs{"includeSubdirs", true};
    ConfigBool alwaysBackup{"alwaysBackup", false};
    ConfigString basePath{"basePath", ""};
    ConfigStringArray fileList{"fileList"};
    ConfigEnum<IncludeTypeSetting> includeType{"includeType", itAllFiles};
    ConfigStringArray excludeDirectories{"excludeDirectories"};
    ConfigStringArray excludeFiles{"excludeFiles"};
    ConfigStringArray excludeDirectoriesWildcard{"excludeDirectoriesWildcard"};
    ConfigStringArray excludeFilesWildcard{"excludeFilesWildcard"};
    ConfigEnum<DirectionSetting> syncDirection{"syncDirection", dsBothWays};

    BackupJobConfig* owner = nullptr;  // the job holding it; null for sync folders; not owned

private:
    void UpdateItems();
};
