// The older key=value settings format of KDConfiguration.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "configuration/BucketNames.h"
#include "configuration/ConfigProtectedString.h"
#include "configuration/ConfigurationDirectories.h"
#include "configuration/KDConfiguration.h"
#include "configuration/ProtectedSettings.h"
#include "configuration/SettingsProtectionKey.h"
#include "foundation/AtomicFile.h"
#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "foundation/KProtectedString.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortFiles.h"

namespace {

constexpr const char kProtectedPrefix[] = "PROTECTED:";
// Marks a bucket value that is already the final name. A value without it goes through
// GetBucketNameForType on load.
constexpr const char kBucketMarker[] = "---";
constexpr int kWrapWithPassword = 4;  // "PasswordPrompt" value that adds the password to the key

// Selects the conversion between text and member. The loader and the writer both switch on it, so
// a new kind needs a look at both; kinds without a case of their own are handled as text.
enum class Kind {
    Text,
    Secret,         // always protected
    SecretWhenSet,  // protected unless empty
    Bucket,
    Directory,
    Port,
    Number,
    Flag,
};

// One row ties a key to its member. The member pointer that fits the kind must be set, because the
// loader and the writer use it without a null check. Port has none: listenPort is a uint16_t and
// is accessed directly.
struct Field {
    const char* key;  // ends in '='
    Kind kind;
    CStr KDConfiguration::*text = nullptr;
    int KDConfiguration::*number = nullptr;
    bool KDConfiguration::*flag = nullptr;
};

using C = KDConfiguration;

// In the order the writer emits them.
const Field kFields[] = {
    {"LoginUsername=", Kind::Text, &C::loginUsername},
    {"LoginPassword=", Kind::Secret, &C::loginPassword},
    {"AccessKeyID=", Kind::Text, &C::accessKeyID},
    {"SecretKey=", Kind::Secret, &C::secretKey},
    {"Bucket=", Kind::Bucket, &C::bucket},
    {"CacheDirectory=", Kind::Directory, &C::cacheDirectory},
    {"ListenPort=", Kind::Port, nullptr},
    {"CacheCheckInterval=", Kind::Number, nullptr, &C::cacheCheckInterval},
    {"AsyncOperations=", Kind::Flag, nullptr, nullptr, &C::asyncOperations},
    {"Encrypt=", Kind::Flag, nullptr, nullptr, &C::encrypt},
    {"ProxyServer=", Kind::SecretWhenSet, &C::proxyServer},
    {"EncryptionKey=", Kind::Secret, &C::encryptionKey},
    {"DecryptionKeys=", Kind::Secret, &C::decryptionKeys},
    {"MaxCacheSize=", Kind::Number, nullptr, &C::maxCacheSize},
    {"MapDrive=", Kind::Text, &C::mapDrive},
    {"UseSSL=", Kind::Flag, nullptr, nullptr, &C::useSSL},
    {"RetryCount=", Kind::Number, nullptr, &C::retryCount},
    {"FastCopy=", Kind::Flag, nullptr, nullptr, &C::fastCopy},
    {"WebAccess=", Kind::Flag, nullptr, nullptr, &C::webAccess},
    {"LogDuration=", Kind::Number, nullptr, &C::logDuration},
    {"ArchiveFlag=", Kind::Number, nullptr, &C::archiveFlag},
    {"ArchiveDuration=", Kind::Number, nullptr, &C::archiveDuration},
    {"MaxArchiveSize=", Kind::Number, nullptr, &C::maxArchiveSize},
    {"PasswordPrompt=", Kind::Number, nullptr, &C::passwordPrompt},
    {"UploadResume=", Kind::Flag, nullptr, nullptr, &C::uploadResume},
    {"DeltaUpdates=", Kind::Flag, nullptr, nullptr, &C::deltaUpdates},
    {"PlusFallback=", Kind::Flag, nullptr, nullptr, &C::plusFallback},
    {"EnableSync=", Kind::Flag, nullptr, nullptr, &C::enableSync},
};

// The hook's name of a key: the key without its '='.
CStr ItemName(const char* key) {
    // "LoginPassword=" gives "LoginPassword". Decoding and encoding both take the name from here,
    // so a protected value is read back under the name it was written with.
    CStr name(key);
    name.TruncateAt(name.GetLength() - 1);
    return name;
}

// strtol base 10, held inside int.
long ParseNumber(const CStr& value) {
    // Text without leading digits gives 0 and "12abc" gives 12. Where long is wider than int,
    // 3000000000 becomes 2147483647 instead of wrapping in the later cast.
    const long n = std::strtol(value, nullptr, 10);
    return n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n;
}

CStr HomeDirectory(bool& found) {
    CStr home;
    // A HOME that is set but empty counts as missing; otherwise the paths built from it would
    // start at the file system root.
    found = PortGetEnvironment("HOME", home) && home.NotEmpty();
    return home;
}

bool HasLineBreak(const CStr& value) { return value.Find('\n') >= 0 || value.Find('\r') >= 0; }

// Does not return. A failed create gets its own code because nothing was written yet; the other
// steps share the write code and are told apart by the step name in the message.
void ThrowWriteFailure(const CStr& path, const AtomicFile::Result& result) {
    const char* reason = std::strerror(result.error);
    if (result.failedStep == AtomicFile::kCreate)
        KD_THROW(xFileOpenFailed, "Unable to open settings file: %s (%s - %d)", path.GetString(), reason, result.error);
    KD_THROW(xFileWriteFailed, "Unable to write settings file: %s (%s: %s - %d)", path.GetString(),
             AtomicFile::StepName(result.failedStep), reason, result.error);
}

}  // namespace

// Sets only the two defaults that depend on the machine; the others are member initializers. With
// HOME "/home/user" the drive maps to "/home/user/kelvordisk", without it to "/tmp/kelvordisk".
KDConfiguration::KDConfiguration() {
    cacheDirectory = ConfigurationDirectories::Current().CompanyCacheDirectory() + "cache/";
    bool hasHome = false;
    const CStr home = HomeDirectory(hasHome);
    mapDrive = (hasHome ? home : CStr("/tmp")) + "/kelvordisk";
}

CStr KDConfiguration::GetUserConfigurationFilePath(const char* name, bool& foundInApplicationDirectory) {
    foundInApplicationDirectory = false;
    if (name == nullptr) KD_THROW_MSG(xAssertFailed, "name != NULL");
    if (IsAbsolutePath(name)) return CStr(name);
    ConfigurationDirectories& directories = ConfigurationDirectories::Current();
    // Root skips the start directory, so a file there is not picked up and
    // foundInApplicationDirectory stays false.
    if (!directories.RunningAsRoot()) {
        const CStr local = directories.ApplicationDirectory() + name;
        if (FileExistsUTF8(local)) {
            foundInApplicationDirectory = true;
            return local;
        }
    }
    bool hasHome = false;
    const CStr home = HomeDirectory(hasHome);
    if (!hasHome) return directories.ApplicationDirectory() + name;
    // The slash is added only when HOME lacks one: "/home/user" and "/home/user/" both lead to
    // "/home/user/.kelvordisk/" plus the name.
    return home + (home.EndsWith('/') ? "" : "/") + ".kelvordisk/" + name;
}

// The first matching line wins and later duplicates are ignored. Since the key includes its '=',
// "Encrypt=" does not match a line that starts with "EncryptionKey=". On false, out is left
// untouched, which lets callers keep a default.
bool KDConfiguration::GetSettingFromString(const char* text, const char* key, CStr& out) {
    if (text == nullptr || key == nullptr || key[0] == '\0') return false;
    const size_t keyLength = std::strlen(key);
    // Only at a line start: a value that happens to hold a key text never counts.
    for (const char* line = text; *line != '\0';) {
        // Stops at either line-end character, so texts with "\n" and with "\r\n" read the same and
        // no '\r' ends up in a value.
        const size_t lineLength = std::strcspn(line, "\r\n");
        if (lineLength >= keyLength && std::strncmp(line, key, keyLength) == 0) {
            CStr value;
            // For "Bucket=---data" the line has 14 bytes and the key 7, so the 7 bytes "---data"
            // are copied.
            value.CoreAddChars(line + keyLength, static_cast<unsigned>(lineLength - keyLength));
            if (value.StartsWith(kProtectedPrefix)) {
                value.RemoveLeft(sizeof(kProtectedPrefix) - 1);
                try {
                    value = DecryptSettingsData(ItemName(key), value);
                } catch (KDException&) {
                    // The setting still counts as found, so the caller replaces its member with
                    // the empty text instead of keeping the old value.
                    value.Empty();
                }
            }
            out = value;
            return true;
        }
        line += lineLength;
        // Skips the whole run of line-end characters, blank lines included. At the end of the text
        // nothing is skipped and the loop condition stops on the zero byte.
        line += std::strspn(line, "\r\n");
    }
    return false;
}

void KDConfiguration::LoadSettingsFile(const char* name) {
    bool found = false;
    const CStr path = GetUserConfigurationFilePath(name, found);
    CStr text;
    bool openFailed = false;
    // On a failed read the members keep their present values. Errors in the content are different:
    // those raised by LoadSettingsFromString reach the caller.
    if (!ReadWholeFile(path, text, openFailed)) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Unable to open configuration file: %s", path.GetString());
        return;
    }
    LoadSettingsFromString(text);
}

void KDConfiguration::LoadSettingsFromString(CStr text) {
    // Uses the loginPassword the object holds before the load, since the one in the text cannot be
    // read until the text is unwrapped. A caller with a password-wrapped file must set it first.
    // The text was passed by value, so the caller's copy stays wrapped.
    if (IsKeyWrappedSettingsText(text)) UnwrapKeyWrappedSettingsText(text, loginPassword);
    // The table order matters here: "AccessKeyID=" comes before "Bucket=", so deriving a bucket
    // name below already sees the access key from this text.
    for (const Field& field : kFields) {
        CStr value;
        if (!GetSettingFromString(text, field.key, value)) continue;
        switch (field.kind) {
            case Kind::Bucket:
                if (value.StartsWith(kBucketMarker)) {
                    // "---photos" gives the bucket "photos".
                    value.RemoveLeft(sizeof(kBucketMarker) - 1);
                    bucket = value;
                } else {
                    bucket =
                        GetBucketNameForType(value, accessKeyID, btLegacy, BucketLocation(0), BucketAccountType(0));
                }
                break;
            case Kind::Port: {
                const long port = ParseNumber(value);
                // A port outside 0 to 65535 is ignored and the previous one stays: 70000 leaves
                // the default 2667 in place. Without the check the cast would turn it into 4464.
                if (port >= 0 && port <= 0xFFFF) listenPort = static_cast<uint16_t>(port);
                break;
            }
            case Kind::Number:
                this->*field.number = static_cast<int>(ParseNumber(value));
                break;
            case Kind::Flag:
                this->*field.flag = ParseNumber(value) == 1;
                break;
            default:
                // Text, directory and both secret kinds end here; protected values were already
                // decoded by GetSettingFromString.
                this->*field.text = value;
                break;
        }
    }
    // Kept out of the table because the writer walks the same table and would then store the
    // ticket.
    GetSettingFromString(text, "LoginTicket=", loginTicket);
    // Done after the loop so that it covers a loaded directory as well as one kept from before.
    if (!cacheDirectory.EndsWith('/')) cacheDirectory += '/';
    // Has to wait for the whole table: "Encrypt=" is read before "EncryptionKey=", so the key is
    // not yet known when the flag is set.
    if (encryptionKey.IsEmpty()) encrypt = false;
}

CStr KDConfiguration::SaveSettingsToString(bool protectSecrets, ShouldAllowUserInteraction interaction) const {
    CStr text;
    for (const Field& field : kFields) {
        CStr value;
        switch (field.kind) {
            case Kind::Bucket:
                // The marker is written every time, so a later load takes the name as it is and
                // does not derive it again.
                value = CStr(kBucketMarker) + bucket;
                break;
            case Kind::Port:
                value.AddUInt(listenPort);
                break;
            case Kind::Number:
                value.AddInt(this->*field.number);
                break;
            case Kind::Flag:
                value = (this->*field.flag) ? "1" : "0";
                break;
            default:
                value = this->*field.text;
                break;
        }
        // Checked on the plain value, before protection. The reader ends a value at the line break
        // and would take the rest for a line of its own, possibly another setting.
        if (HasLineBreak(value)) KD_THROW(xInvalidSettingsData, "Setting %s holds a line break", field.key);
        // An empty Secret is still encoded, while an empty SecretWhenSet is written as a bare key.
        const bool secret = field.kind == Kind::Secret || (field.kind == Kind::SecretWhenSet && value.NotEmpty());
        if (secret && protectSecrets)
            value = ConfigProtectedString::GetProtectedSettingsString(ItemName(field.key), value, interaction);
        text += field.key;
        text += value;
        text += '\n';
    }
    return text;
}

void KDConfiguration::SaveSettingsFile(const char* name, ShouldAllowUserInteraction interaction) {
    bool foundInApplicationDirectory = false;
    const CStr path = GetUserConfigurationFilePath(name, foundInApplicationDirectory);
    // The location decides the protection: a file found in the start directory gets its secrets as
    // plain values, a file elsewhere gets them protected.
    CStr text = SaveSettingsToString(!foundInApplicationDirectory, interaction);
    // Wrapping covers the finished text, so secrets protected above are encrypted a second time.
    // Without a login password the text is stored unwrapped, whatever passwordPrompt says.
    if (passwordPrompt > 0 && loginPassword.NotEmpty()) {
        CStr key = SettingsProtectionKey::Get();
        if (key.IsEmpty())
            KD_THROW_MSG(xSettingsPasswordInvalid, "No settings-protection key to wrap the settings with");
        const bool withPassword = passwordPrompt == kWrapWithPassword;
        // Only the value 4 appends the password to the key; other positive values use the
        // protection key alone. The prefix stays readable in front of the encrypted text and
        // records which case applied.
        if (withPassword) key += loginPassword;
        text = CStr(withPassword ? "PROTECT-STARTUP:" : "PROTECT-CONFIG:") + EncryptString(text, key);
    }
    const AtomicFile::Result result = AtomicFile::Replace(path, text, text.GetLength());
    if (!result.Succeeded()) ThrowWriteFailure(path, result);
}
