/*
 * Resolves the names of the services the program talks to, from built-in defaults, a settings file
 * and environment variables, in rising order of precedence. Build makes a complete table by
 * applying these layers in turn; values from the file and the environment pass through Set, which
 * checks them against the kind of their entry. Get reads from one shared table, built on first use
 * and not changed once it is in place. Reload puts a new table there instead, so a reader still
 * holding the old one is not disturbed.
 */
#include "network/KDEndpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <mutex>
#include <string>

#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/UniqueFd.h"

namespace {

enum class EntryKind { Host, Text, Guid };

struct EntryInfo {
    const char* name;
    const char* defaultValue;
    EntryKind kind;  // what a valid value looks like
};

constexpr EntryKind kHost = EntryKind::Host;
constexpr EntryKind kText = EntryKind::Text;

// Indexed by KDEndpoint, so the rows must keep the order of that enum. An enum value added without
// a row would leave null pointers here. The names double as keys of the settings file and, in
// upper case, as endings of the environment variables.
constexpr std::array<EntryInfo, static_cast<size_t>(KDEndpoint::Count)> kEntries = {{
    {"onlinecheck", "check.kelvordisk.net", kHost},
    {"webservices", "www.kelvordisk.net", kHost},
    {"updatefeed", "www.kelvordisk.net", kHost},
    {"gateway", "gateway.kelvordisk.net", kHost},
    {"signing", "sign.kelvordisk.net", kHost},
    {"plus", "plus.kelvordisk.net", kHost},
    {"plus_eu", "plus-eu.kelvordisk.net", kHost},
    {"plus_google", "plus-gs.kelvordisk.net", kHost},
    {"plus_orvane", "plus-ov.kelvordisk.net", kHost},
    // Text, not a host: it follows "s<n>" and so begins with '.'.
    {"plus_domain", ".plus.kelvordisk.net", kText},
    {"notification", "notify.kelvordisk.net", kHost},
    {"reports", "reports.kelvordisk.net", kHost},
    {"events", "events.kelvordisk.net", kHost},
    {"s3", "s3.amazonaws.com", kHost},
    {"s3_namespace", "http://s3.amazonaws.com/doc/2006-03-01/", kText},
    {"gs", "storage.googleapis.com", kHost},
    {"gs_namespace", "http://doc.s3.amazonaws.com/2006-03-01", kText},
    {"orvane_internal_prefix", "internal.", kText},
    {"extra_ca_file", "", kText},
    // Issued by the maker for this client; deployments set their own.
    {"notification_key", "5f0c2a9e-7d41-4b83-a6e2-1c9d3b7f8e40", EntryKind::Guid},
    // Agreed with the share service, which checks share requests against it.
    {"fileshare_client_key", "59e46b73-ba9a-0534-ceeb-d543c090a631", EntryKind::Guid},
    {"download", "download.kelvordisk.net", kHost},
}};

constexpr size_t kMaxFileSize = 64 * 1024;

const EntryInfo& Info(KDEndpoint which) { return kEntries[static_cast<size_t>(which)]; }

// Empty text is valid, and bytes from 0x80 up pass, so UTF-8 paths are accepted.
bool IsPrintableText(std::string_view value) {
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The file's text when it is safe to trust: a regular file (not a link),
// owned by requiredOwner, not writable by group or others, of sane size.
bool ReadTrustedFile(const char* path, unsigned requiredOwner, std::string& text) {
    // The checks below use the open descriptor, not the path, so they apply to the very file that
    // is read even if the path is replaced meanwhile.
    const UniqueFd fd(FileSystemCalls::Current().Open(path, O_RDONLY | O_NOFOLLOW, 0));
    if (!fd) return false;
    struct stat st {};
    bool ok = fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_uid != requiredOwner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        if (kelvorDebugLevel.load() > 1)
            ExternDebugPrint("Ignoring endpoint settings %s: not owned by root or writable by others", path);
        ok = false;
    }
    // A file of exactly 65536 bytes is still read.
    if (ok && static_cast<size_t>(st.st_size) > kMaxFileSize) {
        if (kelvorDebugLevel.load() > 1)
            ExternDebugPrint("Ignoring endpoint settings %s: larger than %d bytes", path, int(kMaxFileSize));
        ok = false;
    }
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        const ssize_t got = ReadAll(fd.Get(), text.data(), text.size());
        ok = got >= 0;
        // The file may have become shorter since fstat; cutting to the count read keeps filler
        // bytes out of the parser.
        text.resize(ok ? static_cast<size_t>(got) : 0);
    }
    return ok;
}

struct CurrentTable {
    std::mutex lock;                           // guards table
    std::shared_ptr<const KDEndpoints> table;  // null until first use
};

CurrentTable& Current() {
    // A static local is built once, by the first caller, even when several threads arrive
    // together.
    static CurrentTable current;
    return current;
}

std::shared_ptr<const KDEndpoints> BuildFromSystem() {
    // Owner 0 is root: a settings file of another user is ignored.
    return KDEndpoints::Build(KDEndpoints::SettingsFilePath().GetString(), 0, PortGetEnvironment);
}

}  // namespace

bool IsValidEndpointHost(std::string_view value) {
    const size_t colon = value.find(':');
    std::string_view host = value.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != host.npos) return false;
    for (char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    if (colon == value.npos) return true;
    std::string_view port = value.substr(colon + 1);
    // Five digits are at most 99999, so n cannot overflow; the range test at the end refuses 0 and
    // values above 65535.
    if (port.empty() || port.size() > 5) return false;
    long n = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 65535;
}

bool IsValidGuidText(std::string_view value) {
    if (value.size() != 36) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits, in
        // either case.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? value[i] != '-' : !std::isxdigit(static_cast<unsigned char>(value[i]))) return false;
    }
    return true;
}

const char* KDEndpoints::Name(KDEndpoint which) { return Info(which).name; }

const char* KDEndpoints::Default(KDEndpoint which) { return Info(which).defaultValue; }

bool KDEndpoints::IsHostEntry(KDEndpoint which) { return Info(which).kind == EntryKind::Host; }

CStr KDEndpoints::EnvironmentName(KDEndpoint which) {
    // This entry has a variable name of its own; the others follow the pattern, as plus_eu gives
    // KD_ENDPOINT_PLUS_EU.
    if (which == KDEndpoint::ExtraCaFile) return CStr("KD_EXTRA_CA_FILE");
    CStr name("KD_ENDPOINT_");
    name += Name(which);
    name.MakeUpper();
    return name;
}

CStr KDEndpoints::SettingsFilePath() {
    CStr path = GetPortEnvironment()->systemDataDirectory;
    if (path.NotEmpty() && !path.EndsWith('/')) path += '/';
    path += "endpoints.conf";
    return path;
}

// A refused value leaves the earlier one standing, so a bad environment variable falls back to the
// file's value, or to the default. The log names the entry and its origin but not the value.
bool KDEndpoints::Set(KDEndpoint which, std::string_view value, const char* origin) {
    const EntryInfo& info = Info(which);
    const bool valid = info.kind == EntryKind::Host   ? IsValidEndpointHost(value)
                       : info.kind == EntryKind::Guid ? IsValidGuidText(value)
                                                      : IsPrintableText(value);
    if (!valid) {
        if (kelvorDebugLevel.load() > 1)
            ExternDebugPrint("Ignoring endpoint %s from %s: not a valid value", info.name, origin);
        return false;
    }
    // The view need not end in a null byte, so it is copied to a string first.
    values_[static_cast<int>(which)] = CStr(std::string(value).c_str());
    return true;
}

void KDEndpoints::ApplyFile(const char* path, unsigned requiredOwner) {
    std::string text;
    if (path == nullptr || !ReadTrustedFile(path, requiredOwner, text)) return;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == rest.npos ? std::string_view() : rest.substr(end + 1);
        // The comment is cut off before the line is split, so a value cannot contain '#': "s3 =
        // a.example # test" gives "a.example".
        line = Trimmed(line.substr(0, line.find('#')));
        const size_t eq = line.find('=');
        // Blank lines, comment lines and lines without '=' are skipped without a log entry.
        if (line.empty() || eq == line.npos) continue;
        const std::string_view name = Trimmed(line.substr(0, eq));
        bool known = false;
        for (int i = 0; i < static_cast<int>(KDEndpoint::Count); ++i) {
            if (name == kEntries[i].name) {
                // When a name occurs twice, the later valid line wins. The entry counts as known
                // even if its value is refused, since Set has already logged that.
                Set(static_cast<KDEndpoint>(i), Trimmed(line.substr(eq + 1)), path);
                known = true;
            }
        }
        if (!known && kelvorDebugLevel.load() > 1) ExternDebugPrint("Unknown entry in endpoint settings %s", path);
    }
}

void KDEndpoints::ApplyEnvironment(const KDEnvironmentReader& environment) {
    if (!environment) return;
    for (int i = 0; i < static_cast<int>(KDEndpoint::Count); ++i) {
        const auto which = static_cast<KDEndpoint>(i);
        const CStr variable = EnvironmentName(which);
        CStr value;
        // Values are taken untrimmed, unlike those of the file, so a host with a trailing blank is
        // refused. An empty value replaces a text entry but is refused for a host or a GUID.
        if (environment(variable.GetString(), value))
            Set(which, std::string_view(value.GetString(), value.GetLength()), variable.GetString());
    }
}

// The order of the steps sets the precedence: each layer overwrites only the entries it names with
// a valid value. A missing or refused file just leaves the defaults for the environment to
// override.
std::shared_ptr<const KDEndpoints> KDEndpoints::Build(const char* filePath, unsigned requiredOwner,
                                                      const KDEnvironmentReader& environment) {
    auto table = std::make_shared<KDEndpoints>();
    for (int i = 0; i < static_cast<int>(KDEndpoint::Count); ++i) table->values_[i] = kEntries[i].defaultValue;
    table->ApplyFile(filePath, requiredOwner);
    table->ApplyEnvironment(environment);
    return table;
}

CStr KDEndpoints::Get(KDEndpoint which) {
    CurrentTable& current = Current();
    std::shared_ptr<const KDEndpoints> table;
    {
        // The first caller builds the table under the lock, so others wait for it and no second
        // one is built. Copying the pointer keeps the table alive after the lock is released, even
        // if Reload replaces it before the value is read.
        std::lock_guard<std::mutex> guard(current.lock);
        if (!current.table) current.table = BuildFromSystem();
        table = current.table;
    }
    return table->Value(which);
}

void KDEndpoints::Reload() {
    // Built before the lock is taken, so that readers go on with the old table while the file is
    // read.
    auto fresh = BuildFromSystem();
    CurrentTable& current = Current();
    std::lock_guard<std::mutex> guard(current.lock);
    current.table = std::move(fresh);
}
