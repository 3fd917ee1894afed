#pragma once
// ServiceFolders: the folders the service keeps its own state in, which no
// backup or sync scan takes in, wherever they lie: the configured
// "cacheDirectory" (every disk's caches, the vaults' databases, the
// operation logs), the system cache directory and the system data directory
// (the settings; for a user other than root both are ~/.kelvordisk). They
// change on every run and hold nothing of the user's.
//
// The folders are named by their paths: absolute, without a final '/',
// compared as text; a relative cache directory counts from the working
// directory, as the service opens it. Nothing is created or looked up.
// Thread safety: a value, read-only after construction. Never throws.

#include <vector>

#include "foundation/CStr.h"

class GlobalConfig;

class ServiceFolders {
public:
    // service: the settings that name the cache directory; null: the system
    // folders alone.
    explicit ServiceFolders(const GlobalConfig* service);

    // The entry name of directory is one of the folders.
    bool Holds(const char* directory, const char* name) const;
    // path is one of the folders lying below root, or lies inside one: a
    // walk from root would not have entered it.
    bool Covers(const char* root, const char* path) const;
    const std::vector<CStr>& Paths() const { return paths_; }

private:
    void Add(CStr path);

    std::vector<CStr> paths_;  // absolute, without a final '/', each once
};
