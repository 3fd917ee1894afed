/*
 * Checks the length before the characters, so a null or a text of another length is refused first;
 * upper and lower case digits both pass.
 */
#include "blockbackup/VaultGUID.h"

#include <cctype>
#include <cstring>

#include "foundation/KDException.h"

namespace {

constexpr size_t kVaultGUIDLength = 32;

}  // namespace

bool IsVaultGUID(const char* guid) {
    if (guid == nullptr || std::strlen(guid) != kVaultGUIDLength) return false;
    for (size_t i = 0; i < kVaultGUIDLength; ++i)
        if (std::isxdigit(static_cast<unsigned char>(guid[i])) == 0) return false;
    return true;
}

void RequireVaultGUID(const char* guid) {
    if (!IsVaultGUID(guid)) KD_THROW_MSG(xInvalidSettingsData, "Invalid backup vault GUID");
}
