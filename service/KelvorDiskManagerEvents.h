#pragma once
// The disk manager's event sink, owned by the service layer: the manager (a
// higher library) raises its events on the KelvorDiskManagerEvents the service
// gives it (KDServiceProxy).
//
// Thread safety: events arrive on any thread of the manager, its buckets and
// the debug output; implementations lock themselves. Failures: event
// operations never throw.

#include <memory>

#include "diskcore/FileChangeEvent.h"
#include "foundation/CStr.h"
#include "foundation/KDExceptionCode.h"

class KDException;

// Which page of the settings the front end is asked to show (its number only
// travels in the "showConfiguration" event).
enum ShowableConfiguration : int {};

// One part of a "backupFileList" event (a backup search's result or its list of
// deleted files): appends its own XML element.
class BackupFileListPart {
public:
    virtual ~BackupFileListPart() = default;
    virtual void SaveToXML(CStr& out) const = 0;
};

class BackupJobEvents {
public:
    virtual ~BackupJobEvents() = default;
    // The sink owns both parts (either may be null) and frees them.
    virtual void OnBackupFileList(std::unique_ptr<BackupFileListPart> scan, std::unique_ptr<BackupFileListPart> deleted,
                                  int bucketId, int backupJobId, int notifyParam) = 0;
};

class KelvorDiskManagerEvents : public BackupJobEvents {
public:
    virtual void OnConfigurationChanged() = 0;
    virtual void OnDebugPrint(const char* text) = 0;
    virtual void OnException(ExceptionType type, const KDException& exception, const char* text) = 0;
    virtual void OnClearException(int activityId) = 0;
    virtual void OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) = 0;
    virtual void OnUnmapDrive(const char* path) = 0;
    virtual void OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation) = 0;
    virtual void OnRefreshSyncFolderIcon(const char* path) = 0;
    virtual void OnMoveToTrashOrDelete(const char* path) = 0;
    virtual void OnShowConfiguration(ShowableConfiguration configuration) = 0;
};
