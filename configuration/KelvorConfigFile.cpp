/*
 * Loads and saves a configuration as an XML settings document. A load resolves the name, reads the
 * file under strict checks, removes any wrapping, parses the text and fills the config; a save
 * runs the opposite way and replaces the file in one step. In both directions the config's
 * encryption key is handled before the other items, which are read and written with it. The path
 * used last is shared by the whole process and guarded by a mutex.
 */
#include "configuration/KelvorConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "configuration/BaseConfigFile.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KDConfiguration.h"
#include "configuration/ProtectedSettings.h"
#include "foundation/AtomicFile.h"
#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KelvorPortFiles.h"
#include "foundation/UniqueFd.h"

namespace {

// Guards LastPath, which must be touched only while this is held. Both are local statics, created
// on first use, so they also work during the start-up of other static objects.
std::mutex& LastPathMutex() {
    static std::mutex mutex;
    return mutex;
}

CStr& LastPath() {
    static CStr path;
    return path;
}

// Loads the key first; its errors are dropped when the caller asked for that.
void LoadEncryptionKey(BaseConfigFile* config, KXMLElement* root, bool ignoreKeyErrors, int flags) {
    try {
        config->configEncryptionKey.LoadFromXML(root, nullptr, flags);
    } catch (KDException& e) {
        // When the error is dropped, loading goes on with whatever key value the config holds at
        // that point.
        if (!ignoreKeyErrors) KD_RETHROW(e);
    }
}

// Reads the settings file itself: a symbolic link in its place, anything but
// a regular file or one beyond kMaxFileSize is refused. False with errno set
// when it cannot be opened or read.
bool ReadSettingsFile(const CStr& path, CStr& text, bool& openFailed) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link.
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, so the file type check
    // below can refuse it.
    UniqueFd file(calls.Open(path.GetString(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    openFailed = !file.Valid();
    if (openFailed) {
        if (errno == ELOOP)
            KD_THROW(xSettingsDataPermissions, "The settings file is a symbolic link: %s", path.GetString());
        return false;
    }
    struct stat info;
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // even if the path is replaced meanwhile.
    if (calls.Fstat(file.Get(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) KD_THROW_MSG(xSettingsDataPermissions, path);
    if (info.st_size > KelvorConfigFile::kMaxFileSize)
        KD_THROW(xFileTooLarge, "The settings file is too large (%lld bytes): %s", static_cast<long long>(info.st_size),
                 path.GetString());
    text.Empty();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ReadAll(file.Get(), buffer, sizeof(buffer));
        if (got < 0) return false;
        text.CoreAddChars(buffer, static_cast<unsigned>(got));
        // The size is checked again while reading because the file may have grown since Fstat.
        if (text.GetLength() > KelvorConfigFile::kMaxFileSize)
            KD_THROW(xFileTooLarge, "The settings file is too large: %s", path.GetString());
        // A short block means the end of the file: 70000 bytes arrive as 65536 and 4464. A file of
        // exactly 65536 bytes takes one more round, which reads 0.
        if (static_cast<size_t>(got) < sizeof(buffer)) return true;
    }
}

}  // namespace

// Unwrapping changes text in place, so the caller's buffer holds the plain document afterwards. A
// text that does not parse throws; false is left for a document without a root element.
bool KelvorConfigFile::LoadConfigFromBuffer(CStr& text, BaseConfigFile* config, const char* password,
                                            bool ignoreKeyErrors, int flags) {
    if (IsKeyWrappedSettingsText(text)) {
        UnwrapKeyWrappedSettingsText(text, password);
    } else {
        UnwrapProtectedSettingsDocument(text, password);
    }
    KXMLDoc document;
    if (document.ParseDocument(text, false) != 1) {
        KD_THROW(xCorruptedSettingsData, "Error parsing settings file: %s", document.GetErrorString().GetString());
    }
    KXMLElement* root = document.GetRootElement();
    if (root == nullptr) return false;
    // Must come before the next call, which passes the loaded key on for reading the remaining
    // items.
    LoadEncryptionKey(config, root, ignoreKeyErrors, flags);
    config->LoadFromXML(root, config->configEncryptionKey.value, flags);
    return true;
}

bool KelvorConfigFile::LoadConfigFromFile(const char* name, BaseConfigFile* config, const char* password,
                                          bool ignoreKeyErrors) {
    CStr path = KDConfiguration::ResolveConfigurationFilePath(name);
    // Recorded before the read, so the name is available even when the load fails.
    SetLastConfigFileName(path);
    CStr text;
    bool openFailed = false;
    if (!ReadSettingsFile(path, text, openFailed)) {
        // Only a missing file is an ordinary false, which lets callers start with defaults. A file
        // that exists but cannot be opened or read throws, so it is not mistaken for a first
        // start.
        if (openFailed && !FileExistsUTF8(path)) return false;
        KD_THROW_MSG(xSettingsDataPermissions, path);
    }
    if (LoadConfigFromBuffer(text, config, password, ignoreKeyErrors, kConfigLoadFreshIds)) return true;
    if (kelvorDebugLevel > 2) {
        ExternDebugPrint("Invalid configuration file format: %s", path.GetString());
    }
    return false;
}

GlobalConfig* KelvorConfigFile::LoadGlobalConfigFromFile(const char* password, bool ignoreKeyErrors, const char* name) {
    // The smart pointer frees the config when loading throws or returns false; release hands it to
    // the caller, who then owns it.
    auto config = std::make_unique<GlobalConfig>();
    if (!LoadConfigFromFile(name, config.get(), password, ignoreKeyErrors)) return nullptr;
    return config.release();
}

CStr KelvorConfigFile::SaveConfigToBuffer(BaseConfigFile* config, ShouldAllowUserInteraction interaction,
                                          bool protectKey, bool allowWrapping) {
    KXMLDoc document;
    KXMLElement* root = document.AddElement(nullptr, "configuration", nullptr, nullptr);
    // With an empty key no key element is written, and the items below are saved with that empty
    // key.
    if (config->configEncryptionKey.value.NotEmpty()) {
        config->configEncryptionKey.SaveToXML(root, nullptr, !protectKey, interaction);
    }
    config->SaveToXML(root, config->configEncryptionKey.value);
    CStr text = document.Encode();
    int flags = config->GetSecurityFlags();
    // Either of two bits is enough: flags 2, 4 and 6 wrap the document, 1 and 8 do not.
    if (allowWrapping && (flags & 6) != 0) {
        text = WrapProtectedSettingsDocument(text, flags, config->GetUserKey());
    }
    return text;
}

void KelvorConfigFile::SaveConfigToFile(const char* name, BaseConfigFile* config,
                                        ShouldAllowUserInteraction interaction) {
    CStr path = KDConfiguration::ResolveConfigurationFilePath(name);
    SetLastConfigFileName(path);
    // The complete text is built before the file is touched, so an error while encoding leaves the
    // old settings in place.
    CStr text = SaveConfigToBuffer(config, interaction, false, true);
    AtomicFile::Result result = AtomicFile::Replace(path, text, text.GetLength());
    if (result.Succeeded()) return;
    const char* reason = std::strerror(result.error);
    switch (result.failedStep) {
        case AtomicFile::kCreate:
            KD_THROW(xFileOpenFailed, "Unable to open settings file: %s (%s - %d)", path.GetString(), reason,
                     result.error);
        case AtomicFile::kRename:
            KD_THROW(xFileRenameFailed, "Unable to replace settings file: %s (%s - %d)", path.GetString(), reason,
                     result.error);
        default:
            KD_THROW(xFileWriteFailed, "Unable to write settings file: %s (%s: %s - %d)", path.GetString(),
                     AtomicFile::StepName(result.failedStep), reason, result.error);
    }
}

// Tells only that the file is there, not that it can be loaded. An invalid name throws, as in the
// path resolution.
bool KelvorConfigFile::Exists(const char* name) {
    return FileExistsUTF8(KDConfiguration::ResolveConfigurationFilePath(name));
}

void KelvorConfigFile::SetLastConfigFileName(const char* path) {
    if (path == nullptr) KD_THROW_MSG(xAssertFailed, "fileName != NULL");
    CStr copy;
    // Cuts a longer path to 1023 bytes instead of throwing. The copy is made before taking the
    // lock, which keeps the locked part short.
    CStr(path).GetLeft(KDConfiguration::kPathBufferSize - 1, copy);
    std::lock_guard<std::mutex> guard(LastPathMutex());
    LastPath() = copy;
}

CStr KelvorConfigFile::GetLastConfigFileName() {
    std::lock_guard<std::mutex> guard(LastPathMutex());
    // Returns a copy made while the lock is held, so a later SetLastConfigFileName cannot change
    // the caller's text.
    return LastPath();
}
