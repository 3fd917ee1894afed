#pragma once
// A backup vault's GUID names local files ("<guid>-backup.db") and object
// prefixes ("BACKUPS/<guid>/"), so it is exactly 32 hexadecimal digits:
// "NAMES" (the folder of every vault's name object), "..", a '/' or an empty
// text never reach a file or an object. Stateless; thread-safe.

// Whether guid is 32 hexadecimal digits.
bool IsVaultGUID(const char* guid);
// Throws 29 "xInvalidSettingsData" "Invalid backup vault GUID" otherwise.
void RequireVaultGUID(const char* guid);
