/*
 * Keeps one process-wide key behind a mutex, which Set replaces and Get returns by value.
 */
#include "configuration/SettingsProtectionKey.h"

#include <cstring>
#include <mutex>

#include "foundation/KDException.h"

namespace {

// Built on first use, so a call during another file's static initialisation also finds it ready.
std::mutex& KeyMutex() {
    static std::mutex mutex;
    return mutex;
}

CStr& KeyText() {
    static CStr key;
    return key;
}

bool IsKeyText(const char* key) {
    if (std::strlen(key) != 32) return false;
    for (const char* c = key; *c != '\0'; ++c) {
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void SettingsProtectionKey::Set(const char* key) {
    bool remove = key == nullptr || key[0] == '\0';
    // Checked before the stored key is touched, so a refused text leaves the old key in force.
    if (!remove && !IsKeyText(key)) {
        KD_THROW_MSG(xInvalidSettingsData, "Settings protection key must be 32 lower-case hexadecimal characters");
    }
    std::lock_guard<std::mutex> guard(KeyMutex());
    KeyText() = remove ? CStr() : CStr(key);
}

CStr SettingsProtectionKey::Get() {
    std::lock_guard<std::mutex> guard(KeyMutex());
    return KeyText();
}
