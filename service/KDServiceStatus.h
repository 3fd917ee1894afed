#pragma once
// The service status: its codes and texts, the status file's name and
// contents, and reading the file back (QueryMarkerFile).
//
// Status file: the directory, then "." + the reverse-domain name +
// ".serverservice.status", appended without a separator. The directory is the
// system data directory in service mode and the application directory in
// every other mode (both through the directory seam). Contents, UTF-8:
//   <?xml version="1.0" encoding="utf-8" ?>
//   <serviceStatus>
//   \t<code>%d</code>
//   \t<text>%s</text>     (XML-encoded)
//   \t<port>%d</port>
//   </serviceStatus>
// Thread safety: free functions without shared state. Failures: none thrown.

#include <cstdint>

#include "foundation/CStr.h"

enum ServiceStatusCode {
    sscNone = 0,
    sscOK = 1,            // "startup", "running", "shutdown", "stopped"
    sscUnconfigured = 3,  // "unconfigured"
    sscBindFailed = 4,    // the local endpoint failed to listen
    sscFailed = 5,        // the manager's start or an established gateway connection failed
    sscOffline = 6        // "offline": start deferred for lack of network
};

constexpr const char* ServiceStatusFileSuffix = ".com.kelvorvantrel.serverservice.status";
constexpr const char* ServiceLockFileSuffix = ".com.kelvorvantrel.serverservice.lock";

// The status file of a run mode (1 service: system data directory).
CStr ServiceStatusFilePath(int mode);
// The single-instance lock file beside the status file.
CStr ServiceLockFilePath(int mode);
// The contents for code, text (encoded here) and port.
CStr FormatServiceStatus(ServiceStatusCode code, const char* text, int port);

// Reads the status file at path: false when it does not parse or lacks
// "code", "text" or "port"; otherwise fills the outputs.
bool ParseServiceStatusFile(const char* path, int64_t& modifiedTime, ServiceStatusCode& code, CStr& text, int& port);
