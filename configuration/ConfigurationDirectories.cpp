#include "configuration/ConfigurationDirectories.h"

#include <unistd.h>

#include "foundation/Platform.h"

namespace {

// A platform function that fills a 1024-byte buffer.
CStr FromBuffer(bool (*fill)(char*)) {
  char buffer[1024] = {0};
  fill(buffer);
  return CStr(buffer);
}

class PlatformDirectories : public ConfigurationDirectories {
 public:
  CStr ApplicationDirectory() override {
    return FromBuffer([](char* b) {
      GetApplicationDirectoryUTF8(b);
      return true;
    });
  }
  CStr SystemDataDirectory() override {
    return FromBuffer([](char* b) { return GetDefaultSystemDataDirectoryUTF8(b); });
  }
  CStr CompanyCacheDirectory() override {
    return FromBuffer([](char* b) { return GetCompanyCommonCacheDirectoryUTF8(b); });
  }
  bool RunningAsRoot() override { return geteuid() == 0; }
};

}  // namespace

ConfigurationDirectories* ConfigurationDirectories::override_ = nullptr;

ConfigurationDirectories& ConfigurationDirectories::Current() {
  static PlatformDirectories platform;
  return override_ != nullptr ? *override_ : platform;
}

ScopedConfigurationDirectories::ScopedConfigurationDirectories(
    ConfigurationDirectories& replacement)
    : previous_(ConfigurationDirectories::override_) {
  ConfigurationDirectories::override_ = &replacement;
}

ScopedConfigurationDirectories::~ScopedConfigurationDirectories() {
  ConfigurationDirectories::override_ = previous_;
}
