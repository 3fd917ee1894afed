#pragma once
// KDEndpoints: the host names of the maker's services and of the object
// stores, the namespaces of the object stores' answers, and the extra CA
// certificates the TLS connections trust besides the built-in roots. One table
// with built-in defaults, overridden in this order (later wins):
//   1. the file "endpoints.conf" in the system data directory: lines
//      "name = value", '#' starts a comment. The file is ignored unless it is
//      a regular file owned by root and not writable by group or others.
//   2. environment variables KD_ENDPOINT_<NAME> (name upper-cased), and
//      KD_EXTRA_CA_FILE for the entry "extra_ca_file".
// A host entry is a host name or IPv4 address, optionally ":port"; a value that
// is not of its entry's form is ignored with a debug line. Verification of
// certificates and host names stays on whatever the table says.
//
// Thread safety: every call may come from any thread; Reload swaps the table
// whole, so a reader sees the old or the new table, never a mix.
// Failures: none; a bad file or value leaves the defaults in place.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/CStr.h"

enum class KDEndpoint : int {
    OnlineCheck,           // "/check.txt" and "/options.txt"
    WebServices,           // login, online-disk list, buckets, shares, accounts
    UpdateFeed,            // update check
    Gateway,               // default gateway host (server-side option "gatewayserver")
    SigningServer,         // default signing host (server-side option "signingserver")
    PlusServer,            // default plus server of accounts other than the two below
    PlusServerEU,          // the one plus server of every EU bucket
    PlusServerGoogle,      // default plus server of Google Storage accounts
    PlusServerOrvane,      // default plus server of Orvane accounts
    PlusServerDomain,      // ends every per-bucket plus-server host (".domain")
    Notification,          // notification service
    BackupReports,         // backup reports
    ReportEvents,          // backup events
    S3BaseHost,            // S3's global endpoint
    S3Namespace,           // XML namespace of S3's answers
    GSBaseHost,            // Google Storage's XML interface
    GSNamespace,           // XML namespace of Google Storage's answers
    OrvaneInternalPrefix,  // put before an Orvane storage host on the internal network
    ExtraCaFile,           // PEM file of extra trusted CA certificates, empty for none
    NotificationKey,       // client key of the notification service (GUID form)
    FileShareClientKey,    // key signing file-share requests (GUID form)
    DownloadHost,          // download server: page templates of file publishing
    Count
};

// How the table reads the environment (name -> value, false when unset).
using KDEnvironmentReader = std::function<bool(const char* name, CStr& value)>;

class KDEndpoints {
public:
    // The current value of an entry (the table is loaded on first use).
    static CStr Get(KDEndpoint which);

    // Re-reads the file and the environment (tests; a changed settings file).
    static void Reload();

    // The file's path: the system data directory (platform seam) + "endpoints.conf".
    static CStr SettingsFilePath();

    // The entry's name in the file ("onlinecheck"); its variable is
    // "KD_ENDPOINT_" + upper-case name, except "extra_ca_file" (KD_EXTRA_CA_FILE).
    static const char* Name(KDEndpoint which);
    static CStr EnvironmentName(KDEndpoint which);
    // The built-in default.
    static const char* Default(KDEndpoint which);
    // True for entries holding "host[:port]".
    static bool IsHostEntry(KDEndpoint which);

    // The table made from the defaults, the file at filePath (null: none) owned
    // by requiredOwner, and the environment; exposed for tests.
    static std::shared_ptr<const KDEndpoints> Build(const char* filePath, unsigned requiredOwner,
                                                    const KDEnvironmentReader& environment);

    const CStr& Value(KDEndpoint which) const { return values_[static_cast<int>(which)]; }

private:
    // Applies one override; false (and a debug line) when it is not valid.
    bool Set(KDEndpoint which, std::string_view value, const char* origin);
    void ApplyFile(const char* path, unsigned requiredOwner);
    void ApplyEnvironment(const KDEnvironmentReader& environment);

    CStr values_[static_cast<int>(KDEndpoint::Count)];  // one value per entry
};

// True for 36 characters of hexadecimal digits in groups 8-4-4-4-12 joined by '-'.
bool IsValidGuidText(std::string_view value);

// True for "host" or "host:port": letters, digits, '-', '.' (at least one
// character, no empty label), port 1 to 65535.
bool IsValidEndpointHost(std::string_view value);
