#pragma once

#include "foundation/CStr.h"

// The directories the settings code depends on, behind one seam so tests never
// touch the system's data directory or the service's cache directory.
// Thread safety: Current() may be called from any thread; installing an
// override is for test set-up only (one override at a time, no concurrent
// callers while it changes).
class ConfigurationDirectories {
public:
    virtual ~ConfigurationDirectories() = default;

    // The current directory with a trailing '/'.
    virtual CStr ApplicationDirectory() = 0;
    // The system data directory with a trailing '/', created when missing.
    virtual CStr SystemDataDirectory() = 0;
    // The company cache directory with a trailing '/', created when missing.
    virtual CStr CompanyCacheDirectory() = 0;
    // The process runs as root (its settings must not come from the start directory).
    virtual bool RunningAsRoot() = 0;

    // The installed override, or the real platform directories.
    static ConfigurationDirectories& Current();

private:
    friend class ScopedConfigurationDirectories;
    static ConfigurationDirectories* override_;  // test override or null
};

// Installs a replacement for the lifetime of the object (tests).
class ScopedConfigurationDirectories {
public:
    explicit ScopedConfigurationDirectories(ConfigurationDirectories& replacement);
    ~ScopedConfigurationDirectories();
    ScopedConfigurationDirectories(const ScopedConfigurationDirectories&) = delete;
    ScopedConfigurationDirectories& operator=(const ScopedConfigurationDirectories&) = delete;

private:
    ConfigurationDirectories* previous_;  // restored on destruction
};
