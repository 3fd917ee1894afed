#pragma once
// The seams of the platform layer: where it finds the service's system
// directories, the distribution description, the user database, the process
// environment and the effective user. The process runs with the system's values;
// tests install their own with ScopedPortEnvironment so they never touch
// /etc/kelvordisk, /var or the real HOME.
//
// Thread safety: readers take a reference-counted snapshot, so an environment
// may be swapped while other threads use the old one.

#include <functional>
#include <memory>

#include "foundation/CStr.h"

struct KelvorPortEnvironment {
    CStr systemDataDirectory{"/etc/kelvordisk/"};         // data directory of the service run by root
    CStr systemCacheDirectory{"/var/cache/kelvordisk/"};  // cache directory of the service run by root
    CStr runDirectory{"/var/run/"};                       // where the detached daemon writes its pid file
    CStr osReleasePath{"/etc/os-release"};                // distribution description
    CStr passwdPath;                                      // user database file; empty: the system's (NSS)
    CStr regularHomePrefix{"/home/"};                     // home directories of regular users begin with it
    CStr fstabPath{"/etc/fstab"};                         // the volumes the system mounts
    CStr mountInfoPath{"/proc/self/mountinfo"};           // the mounts in force
    // Reads one environment variable; null means the process environment.
    std::function<bool(const char* name, CStr& value)> getEnvironment;
    // The effective user id; null means geteuid().
    std::function<unsigned()> effectiveUserId;
};

// The environment in force (never null).
std::shared_ptr<const KelvorPortEnvironment> GetPortEnvironment();

// The variable's value through the seam; false when it is not set.
bool PortGetEnvironment(const char* name, CStr& value);
// The effective user id through the seam.
unsigned PortEffectiveUserId();

// Installs an environment for its lifetime and restores the previous one.
class ScopedPortEnvironment {
public:
    explicit ScopedPortEnvironment(KelvorPortEnvironment environment);
    ~ScopedPortEnvironment();
    ScopedPortEnvironment(const ScopedPortEnvironment&) = delete;
    ScopedPortEnvironment& operator=(const ScopedPortEnvironment&) = delete;

private:
    std::shared_ptr<const KelvorPortEnvironment> m_previous;  // restored by the destructor
};
