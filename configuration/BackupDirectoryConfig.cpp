/*
 * Builds, copies and loads the settings of one folder. Both constructors finish by handing the
 * base class the addresses of this object's own members, which is how the generic aggregate code
 * reaches the typed settings. Creation from text is left to a shared template that is given this
 * class and a label.
 */
#include "configuration/BackupDirectoryConfig.h"

#include "configuration/ConfigFromText.h"
#include "foundation/KPathUtil.h"

BackupDirectoryConfig::BackupDirectoryConfig() : ConfigAggregate("BackupDirectoryConfig") { UpdateItems(); }

BackupDirectoryConfig::BackupDirectoryConfig(const BackupDirectoryConfig& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      directoryName(source.directoryName, keepModified),
      backupDirectoryID(source.backupDirectoryID, keepModified),
      includeSubdirs(source.includeSubdirs, keepModified),
      alwaysBackup(source.alwaysBackup, keepModified),
      basePath(source.basePath, keepModified),
      fileList(source.fileList, keepModified),
      includeType(source.includeType, keepModified),
      excludeDirectories(source.excludeDirectories, keepModified),
      excludeFiles(source.excludeFiles, keepModified),
      excludeDirectoriesWildcard(source.excludeDirectoriesWildcard, keepModified),
      excludeFilesWildcard(source.excludeFilesWildcard, keepModified),
      syncDirection(source.syncDirection, keepModified) {
    // The list has to hold the addresses of this copy's members, not the source's, so it is built
    // anew.
    UpdateItems();
}

void BackupDirectoryConfig::UpdateItems() {
    // The null entry ends the list. A new setting must be added here and in the copy constructor's
    // initializers; missing there, a copy would start with the default.
    ConfigItem* list[] = {&directoryName,
                          &backupDirectoryID,
                          &includeSubdirs,
                          &alwaysBackup,
                          &basePath,
                          &fileList,
                          &includeType,
                          &excludeDirectories,
                          &excludeFiles,
                          &excludeDirectoriesWildcard,
                          &excludeFilesWildcard,
                          &syncDirection,
                          nullptr};
    SetItems(list);
}

void BackupDirectoryConfig::LoadFromXML(KXMLElement* parent, const char* key, int flags) {
    ConfigAggregate::LoadFromXML(parent, key, flags);
    // Comes after the base load, which fills in basePath.
    SanitizePath(basePath.value, TrailingSlashAdd, PathStyleSlash);
}

BackupDirectoryConfig* BackupDirectoryConfig::CreateFromXML(const char* text, const char* key, int flags) {
    return CreateConfigFromText<BackupDirectoryConfig>(text, key, flags, "backup dir config");
}
