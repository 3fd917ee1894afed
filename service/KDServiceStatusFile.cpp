// KDService: the status and the status file.
#include <cerrno>
#include <cstring>

#include "foundation/AtomicFile.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortDirs.h"
#include "service/KDService.h"

void KDService::SetStatus(ServiceStatusCode code, const char* text) {
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        statusCode_ = code;
        statusText_ = text ? text : "";
        gatewayFailureShown_ = false;
    }
    TouchMarkerFile();
}

ServiceStatusCode KDService::GetStatusCode() {
    std::lock_guard<std::mutex> lock(statusLock_);
    return statusCode_;
}

CStr KDService::GetStatusText() {
    std::lock_guard<std::mutex> lock(statusLock_);
    return statusText_;
}

void KDService::TouchMarkerFile() {
    // Only the instance holding the lock owns the file: a second instance that
    // gives up must not overwrite or delete the first one's status.
    if (!instanceLock_.Held()) return;
    std::lock_guard<std::mutex> lock(statusLock_);
    const CStr contents = FormatServiceStatus(statusCode_, statusText_, port_);
    ForceDirectoryForFile(statusFilePath_);
    // Rewritten on every change of state and removed at exit: kept whole for
    // readers, not synced, so a start is not held up by the disk.
    const AtomicFile::Result result = AtomicFile::Replace(statusFilePath_, contents, contents.Len(),
                                                          AtomicFile::kOwnerOnly, AtomicFile::kReplaceOnly);
    if (result.Succeeded()) {
        statusWritten_ = true;
    } else if (kelvorDebugLevel > 1) {
        ExternDebugPrint("Failed to touch marker file at %s (%s: %s)", statusFilePath_.GetString(),
                         AtomicFile::StepName(result.failedStep), strerror(result.error));
    }
}

bool KDService::QueryMarkerFile(int mode, int64_t& modifiedTime, ServiceStatusCode& code, CStr& text, int& port) {
    return ParseServiceStatusFile(ServiceStatusFilePath(mode), modifiedTime, code, text, port);
}
