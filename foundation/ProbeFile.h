#pragma once
// Probe files: short-lived files that the directory probes create to learn
// something about a directory. Each gets an unpredictable name and is created
// exclusively without following links, relative to a descriptor of the
// directory, so nothing planted under a probe name can make the process create,
// truncate or follow into another file.
// Thread safety: no shared state.

#include "foundation/CStr.h"
#include "foundation/UniqueFd.h"

// Opens the directory for the probe (links in the path are followed, as the
// caller's path says); invalid when it cannot be reached.
UniqueFd OpenProbeDirectory(const char* directory);

// Creates prefix + random token + suffix inside the directory, empty, mode 0600.
// On success name holds the name made; invalid when the directory takes no new
// file.
UniqueFd CreateProbeFile(int directoryFd, const char* prefix, const char* suffix, CStr& name);

// Removes a probe file made by CreateProbeFile (a link put in its place is removed, never followed).
void RemoveProbeFile(int directoryFd, const CStr& name);
