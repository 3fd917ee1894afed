#pragma once

#include "foundation/CStr.h"

// Resolution of settings-file names.
class KDConfiguration {
 public:
  // Room of every resolved path buffer; a resolved path holds at most 1023 bytes.
  static constexpr unsigned kPathBufferSize = 1024;

  // Writes the path of the settings file called name into out (at least
  // kPathBufferSize bytes):
  //  - an absolute name unchanged;
  //  - a relative name in the start directory when that file exists (found is
  //    then true) - except for root, whose relative names resolve only in the
  //    system data directory and may not climb out of it with "..";
  //  - otherwise in the system data directory (created when missing).
  // Throws code 87 "xInvalidPath" when the path would not fit (never cuts it)
  // or a root name climbs out, and code 90 for a null name.
  static void GetConfigurationFilePath(char* out, const char* name, bool& foundInApplicationDirectory);

  // The same rules, returning the path.
  static CStr ResolveConfigurationFilePath(const char* name);
};
