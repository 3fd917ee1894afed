#pragma once
// The settings file a management call may name: it is the file later saves
// replace and DeleteConfig unlinks, as root, so only a bare file name inside
// the settings folder is accepted.

#include "foundation/CStr.h"
#include "foundation/KDException.h"

// Throws 13 "xInvalidFilename" for a name holding '/' or one that is "." or
// "..". The empty name (the default file) passes.
inline void RequireBareSettingsFileName(const CStr& name) {
    if (name.Find('/') >= 0 || name == "." || name == "..")
        KD_THROW(xInvalidFilename, "The settings file name must be a bare file name: %s", name.GetString());
}
