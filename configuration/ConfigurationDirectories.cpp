/*
 * Supplies the real platform directories unless a replacement is installed, in which case every
 * caller of Current gets the replacement.
 */
#include "configuration/ConfigurationDirectories.h"

#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortWellKnownDirs.h"

namespace {

class PlatformDirectories : public ConfigurationDirectories {
public:
    CStr ApplicationDirectory() override { return GetApplicationDirectoryUTF8(); }
    CStr SystemDataDirectory() override { return GetDefaultSystemDataDirectoryUTF8(); }
    CStr CompanyCacheDirectory() override { return GetCompanyCommonCacheDirectoryUTF8(); }
    // The effective user id decides, so a process started by another user but running with root's
    // rights counts as root.
    bool RunningAsRoot() override { return PortEffectiveUserId() == 0; }
};

}  // namespace

ConfigurationDirectories* ConfigurationDirectories::override_ = nullptr;

ConfigurationDirectories& ConfigurationDirectories::Current() {
    static PlatformDirectories platform;
    return override_ != nullptr ? *override_ : platform;
}

// The old pointer is saved before the body overwrites it. The replacement is held by address and
// must outlive this object.
ScopedConfigurationDirectories::ScopedConfigurationDirectories(ConfigurationDirectories& replacement)
    : previous_(ConfigurationDirectories::override_) {
    ConfigurationDirectories::override_ = &replacement;
}

ScopedConfigurationDirectories::~ScopedConfigurationDirectories() { ConfigurationDirectories::override_ = previous_; }
