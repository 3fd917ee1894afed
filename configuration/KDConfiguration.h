#pragma once

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KSettingsProtection.h"

// Resolution of settings-file names, and the settings format of older
// versions: lines "Key=value" describing one service account and one online
// disk. The service itself never loads or saves that format.
//
// Thread safety: the static calls may come from any thread; an object is used
// by one thread at a time. Failures: see each call.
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

    // --- The older key=value settings format ---

    // The defaults of the older versions.
    KDConfiguration();

    // Like GetConfigurationFilePath, except that the last fallback is
    // ".kelvordisk/" in the home directory (the start directory without HOME)
    // and nothing is created.
    static CStr GetUserConfigurationFilePath(const char* name, bool& foundInApplicationDirectory);

    // Reads the file; one that cannot be read only prints "Unable to open
    // configuration file: %s" above debug level 2.
    void LoadSettingsFile(const char* name);
    // Reads a text: a key-wrapped one ("PROTECT-") is unwrapped first (code 76
    // "xSettingsPasswordInvalid" when it does not open); a missing key keeps
    // its member; numbers are decimal, a bool is true exactly for 1.
    void LoadSettingsFromString(CStr text);
    // Writes the file (replaced atomically, mode 0600): secrets as protected
    // values unless the file was found in the start directory, the whole text
    // key-wrapped when "PasswordPrompt" is above 0 and a login password is set.
    // Code 15 "xFileOpenFailed" when it cannot be created, 16 when it cannot be
    // written, 29 "xInvalidSettingsData" for a value holding a line break, 76
    // when wrapping is asked for without a settings-protection key.
    void SaveSettingsFile(const char* name, ShouldAllowUserInteraction interaction);
    // The text the writer stores, before any wrapping.
    CStr SaveSettingsToString(bool protectSecrets, ShouldAllowUserInteraction interaction) const;

    // The value of key (which ends in '=') on the first line that begins with
    // it, up to the line end. A "PROTECTED:" value is decoded by the settings
    // protection hook (a failure gives the empty text). False when no line has it.
    static bool GetSettingFromString(const char* text, const char* key, CStr& out);

    CStr loginUsername;                    // "LoginUsername="
    CStr loginPassword;                    // "LoginPassword=", protected
    CStr accessKeyID;                      // "AccessKeyID="
    CStr secretKey;                        // "SecretKey=", protected
    CStr bucket{"default"};                // "Bucket=", written after "---"
    CStr cacheDirectory;                   // "CacheDirectory=", ends in '/' after a load
    uint16_t listenPort = 2667;            // "ListenPort="
    int cacheCheckInterval = 120;          // "CacheCheckInterval="
    bool asyncOperations = true;           // "AsyncOperations="
    bool encrypt = false;                  // "Encrypt=", cleared by a load without encryption key
    CStr proxyServer;                      // "ProxyServer=", protected when set
    CStr encryptionKey;                    // "EncryptionKey=", protected
    CStr decryptionKeys;                   // "DecryptionKeys=", protected
    int maxCacheSize = 1000;               // "MaxCacheSize="
    CStr mapDrive;                         // "MapDrive="
    bool useSSL = true;                    // "UseSSL="
    int retryCount = 6;                    // "RetryCount="
    bool fastCopy = true;                  // "FastCopy="
    bool webAccess = false;                // "WebAccess="
    int logDuration = 30;                  // "LogDuration="
    int archiveFlag = 5;                   // "ArchiveFlag="
    int archiveDuration = 60;              // "ArchiveDuration="
    int maxArchiveSize = 5000;             // "MaxArchiveSize="
    int passwordPrompt = 0;                // "PasswordPrompt="
    bool uploadResume = false;             // "UploadResume="
    bool deltaUpdates = false;             // "DeltaUpdates="
    bool plusFallback = true;              // "PlusFallback="
    bool enableSync = true;                // "EnableSync="
    CStr loginTicket;                      // "LoginTicket=", read only
    CStr archivePath{"/~VersionArchive"};  // not part of the text
};
