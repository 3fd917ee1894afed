#include "backup/BackupThreadSearchData.h"

#include <algorithm>
#include <cstring>

#include "backup/BackupDirectorySearch.h"
#include "configuration/BackupDirectoryConfig.h"
#include "foundation/KFoundFile.h"
#include "foundation/KPathUtil.h"

namespace {

// The remote directory of a listed local directory: "basePath", then the
// listed directory's part below the folder (one leading '/' left out, '\'
// made '/'), with one final '/' removed.
CStr RemotePathFor(const BackupDirectoryConfig& config, const char* directory) {
    CStr remote(config.basePath.value);
    const unsigned rootLength = config.directoryName.value.GetLength();
    const char* rest = directory + rootLength;
    if (*rest == '/') ++rest;
    if (*rest) {
        CStr below(rest);
        below.Replace('\\', '/');
        remote += below;
    }
    if (remote.EndsWith('/')) remote.TruncateAt(remote.GetLength() - 1);
    return remote;
}

}  // namespace

BackupThreadSearchData::BackupThreadSearchData(const std::atomic<AbortOperationReason>* reason,
                                               std::shared_ptr<KDClock> clock)
    : abortReason_(reason),
      clock_(clock ? std::move(clock) : KDClock::System()),
      files_(false, 1024, 100),
      arena_(kArenaBlockSize) {
    startTime = clock_->WallTime();
}

BackupThreadSearchData::~BackupThreadSearchData() = default;

void BackupThreadSearchData::ResetStartTime() { startTime = clock_->WallTime(); }

int BackupThreadSearchData::GetElapsedTime() const { return static_cast<int>(clock_->WallTime() - startTime); }

const char* BackupThreadSearchData::Shared(const char* text, const char*& last) {
    if (!text) text = "";
    if (last && std::strcmp(last, text) == 0) return last;
    const char* copy = arena_.StrDup(text);
    if (copy) last = copy;
    return copy;
}

BackupFile* BackupThreadSearchData::AddFile(const char* localDirectory, const char* remotePath, const char* name,
                                            int64_t size, int64_t previousSize, int64_t modifiedTime, FileStatus status,
                                            SyncDirection direction, bool renameDestination, bool isDirectory) {
    const char* local = Shared(localDirectory, lastLocalDirectory_);
    const char* remote = Shared(remotePath, lastRemotePath_);
    if (!local || !remote) return nullptr;
    BackupFile* file = AddStored(local, remote, name);
    if (!file) return nullptr;
    file->size = size;
    file->previousSize = previousSize;
    file->modifiedTime = modifiedTime;
    file->status = status;
    file->direction = direction;
    file->renameDestination = renameDestination;
    file->isDirectory = isDirectory;
    return file;
}

BackupFile* BackupThreadSearchData::AddStored(const char* local, const char* remote, const char* name) {
    char* nameCopy = arena_.StrDup(name ? name : "");
    void* memory = arena_.Alloc(sizeof(BackupFile));
    if (!nameCopy || !memory) return nullptr;
    std::memset(memory, 0, sizeof(BackupFile));
    BackupFile* file = static_cast<BackupFile*>(memory);
    file->localDirectory = local;
    file->remotePath = remote;
    file->name = nameCopy;
    files_.Append(file);
    return file;
}

void BackupThreadSearchData::OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state,
                                    bool& abort) {
    if (AbortRequested()) {
        abort = true;
        return;
    }
    if (state != bfiIncluded || !currentDirectory) return;
    const BackupDirectoryConfig& config = *currentDirectory->DirectoryConfig();
    if (std::strncmp(directory, config.directoryName.value, config.directoryName.value.GetLength()) != 0) return;
    // The listed directory repeats for a whole folder, and so its remote path.
    if (cachedSearch_ != currentDirectory || !(cachedDirectory_ == directory)) {
        cachedSearch_ = currentDirectory;
        cachedDirectory_ = directory;
        cachedRemotePath_ = RemotePathFor(config, directory);
    }
    if (!AddFile(directory, cachedRemotePath_, entry->fileName, entry->fileSize, 0, entry->modifiedTime, fsFound,
                 sdUpload, false, false))
        return;
    totalBackupSize += entry->fileSize;
}

void BackupThreadSearchData::OnDirectory(const char*, KFoundFile*, BackupFileIncludeState, bool&) {}

void BackupThreadSearchData::OnUnreadable(const char* directory, const char* name, int, bool&) {
    if (!currentDirectory) return;
    const BackupDirectoryConfig& config = *currentDirectory->DirectoryConfig();
    if (std::strncmp(directory, config.directoryName.value, config.directoryName.value.GetLength()) != 0) return;
    CStr remote = RemotePathFor(config, directory);
    if (name[0] != '\0') {
        remote += "/";
        remote += name;
    }
    unreadable_.push_back(remote);
}

bool BackupThreadSearchData::Unreadable(const char* remotePath) const {
    return std::any_of(unreadable_.begin(), unreadable_.end(),
                       [remotePath](const CStr& path) { return PathContains(path, remotePath, '/'); });
}

bool BackupThreadSearchData::HoldsUnreadable(const char* remotePath) const {
    return std::any_of(unreadable_.begin(), unreadable_.end(),
                       [remotePath](const CStr& path) { return PathContains(remotePath, path, '/'); });
}

bool BackupThreadSearchData::EnumerateJobFiles(BackupDirectorySearch* search) {
    currentDirectory = search;
    return search->EnumerateFiles(this, true, nullptr, false, false, false, false);
}
