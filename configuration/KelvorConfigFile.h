#pragma once

#include "foundation/CStr.h"
#include "foundation/KSettingsProtection.h"

class BaseConfigFile;
class BucketConfig;
class BackupJobConfig;
class GlobalConfig;

// The settings file and the settings text (the same XML that management
// clients fetch and send back): load, save, numbered backups, name
// resolution, the last path used, and the removal of settings that the online
// disks' disabled features forbid.
//
// Text layout: the declaration, then <configuration> holding
// "configEncryptionKey" (left out when empty) and "GlobalConfig"; one element
// per line, no indentation. Readers accept any root name.
//
// Saves are atomic: a temporary 0600 file in the same directory, checked
// writes, fsync, rename, fsync of the directory; a failed save leaves the
// previous file exactly as it was. Backups are written the same way.
//
// Loads open the file itself, never a symbolic link in its place.
//
// Failures: 15 the file cannot be created; 16/20 it cannot be written or put
// in place; 30 the text is not XML; 31 a file that exists cannot be read, is
// a symbolic link or not a regular file; 49 a file beyond kMaxFileSize; 76 a
// protected form that does not open; 87 a path beyond 1023 bytes; 90 a null
// remembered path; 175 a backup that fails.
// Thread safety: no locks besides the one around the remembered path; the disk
// manager serialises its loads and saves.
class KelvorConfigFile {
public:
    // True when a configuration was loaded; false when the file is missing or
    // its text is not a settings document. Loads with fresh ids.
    static bool LoadConfigFromFile(const char* name, BaseConfigFile* config, const char* password,
                                   bool ignoreKeyErrors);
    // text is unwrapped in place when it is in a protected form. File loads pass
    // flags 1; management texts flags 0, an empty password and ignoreKeyErrors.
    static bool LoadConfigFromBuffer(CStr& text, BaseConfigFile* config, const char* password, bool ignoreKeyErrors,
                                     int flags);
    // A new configuration owned by the caller, or null when the file is missing
    // or not a settings document.
    static GlobalConfig* LoadGlobalConfigFromFile(const char* password, bool ignoreKeyErrors, const char* name);

    static CStr SaveConfigToBuffer(BaseConfigFile* config, ShouldAllowUserInteraction interaction, bool protectKey,
                                   bool allowWrapping);
    static void SaveConfigToFile(const char* name, BaseConfigFile* config, ShouldAllowUserInteraction interaction);

    // Copies the file to the first free "<path>-backup-<n>" (n from 0); nothing
    // when the file does not exist. Backups are never rotated.
    static void BackupConfigFile(const char* name);
    static bool Exists(const char* name);

    static void SetLastConfigFileName(const char* path);
    static CStr GetLastConfigFileName();

    // "enableSync" off when no online disk allows sync folders, "securityFlags"
    // 0 (both written directly), then every online disk cleaned.
    static void CleanConfigurationOptions(GlobalConfig* config);
    // Drops what the disk's features forbid: its mount, its sync folders and the
    // backup jobs of forbidden kinds.
    static void CleanConfigurationOptions(BucketConfig* disk);
    static void CleanConfigurationOptions(BackupJobConfig* job);

    // The file name the disk manager uses when it is given none.
    static constexpr const char* kDefaultFileName = "kelvordiskserver-settings.xml";
    // The largest settings file a load reads.
    static constexpr unsigned kMaxFileSize = 16u << 20;
};
