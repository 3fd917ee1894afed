#pragma once
// Probe files: short-lived files that the directory probes create to learn
// something about a directory. Each gets an unpredictable name and is created
// exclusively without following links, relative to a descriptor of the
// directory, so nothing planted under a probe name can make the process create,
// truncate or follow into another file. The file is removed when the probe ends
// (a link put in its place meanwhile is removed, never followed).
// Thread safety: no shared state.

#include "foundation/CStr.h"
#include "foundation/UniqueFd.h"

class ScopedProbeFile {
public:
    // Opens the directory (links in its path are followed, as the caller's path
    // says) and creates prefix + random token + suffix in it, empty, mode 0600.
    ScopedProbeFile(const char* directory, const char* prefix, const char* suffix);
    ~ScopedProbeFile();
    ScopedProbeFile(const ScopedProbeFile&) = delete;
    ScopedProbeFile& operator=(const ScopedProbeFile&) = delete;

    // The probe file was made.
    bool Made() const { return m_file.Valid(); }
    const CStr& Name() const { return m_name; }
    int DirectoryFd() const { return m_directory.Get(); }
    int FileFd() const { return m_file.Get(); }

private:
    UniqueFd m_directory;  // the probed directory
    UniqueFd m_file;       // the probe file, invalid when it could not be made
    CStr m_name;           // its name inside the directory
};
