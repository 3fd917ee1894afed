/*
 * Keeps one flag per watched path in a map: a Watching adds its path as false and erases it when
 * destroyed, NoteChange raises the flag and Changed reads it.
 */
#include "diskcore/DirectoryFlushWatch.h"

DirectoryFlushWatch::Watching::Watching(DirectoryFlushWatch& watch, const char* path) : watch_(watch), path_(path) {
    std::lock_guard<std::mutex> lock(watch_.mutex_);
    watch_.changed_[path_] = false;
}

DirectoryFlushWatch::Watching::~Watching() {
    std::lock_guard<std::mutex> lock(watch_.mutex_);
    watch_.changed_.erase(path_);
}

bool DirectoryFlushWatch::Watching::Changed() const {
    std::lock_guard<std::mutex> lock(watch_.mutex_);
    const auto found = watch_.changed_.find(path_);
    return found != watch_.changed_.end() && found->second;
}

void DirectoryFlushWatch::NoteChange(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up rather than indexed, so unwatched paths never grow the map.
    const auto found = changed_.find(path);
    if (found != changed_.end()) found->second = true;
}
