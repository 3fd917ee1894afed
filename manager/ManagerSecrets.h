#pragma once
// The secrets of a configuration as the management front end sees them. The
// settings text the front end reads carries a fixed placeholder in place of
// every secret that has a value (login password and ticket, proxy password,
// Amazon secret keys, online-disk keys and passwords of network shares) and
// no "configEncryptionKey"; a text it sends back with the placeholder keeps
// the active value. The settings file itself is not affected.
//
// Matching: scalar items by their place; Amazon accounts by "accessKey",
// online disks by "bucketID", backup jobs by "backupJobID", network shares by
// "uncPath", decryption keys by position.
// Failures: RestoreSecrets throws 29 "xInvalidSettingsData" naming the item
// when a placeholder has no counterpart in the active configuration; the
// incoming configuration is then incomplete and must not be applied.
// Thread safety: none; the configurations belong to the caller.

#include "foundation/CStr.h"

class GlobalConfig;

namespace ManagerSecrets {

// The text that stands for a hidden value.
extern const char* const Placeholder;

// Replaces every non-empty secret of config with Placeholder and empties its
// "configEncryptionKey".
void MaskSecrets(GlobalConfig& config);
// True when some secret of config is Placeholder.
bool HasPlaceholder(GlobalConfig& config);
// Puts active's value in place of each Placeholder of incoming.
void RestoreSecrets(GlobalConfig& incoming, const GlobalConfig& active);

}  // namespace ManagerSecrets
