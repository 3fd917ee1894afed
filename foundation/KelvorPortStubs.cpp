/*
 * Answers platform-specific calls with constants, ignoring the inputs apart from the attributes
 * that SanitizeWin32FileAttributes hands back; no call touches the system or keeps state.
 */
#include "foundation/KelvorPortStubs.h"

bool IsMappedDrive(char) { return false; }
bool EnsureBackupAndRestorePrivileges() { return true; }
int GetWindowsVersion() { return 0; }
int GetMacVersion() { return 0; }
bool HasResourceFork(const char*) { return false; }
bool IsFATVolume(const char*) { return false; }
bool IsSymbolicLinkUTF8(const char*) { return false; }
void UpdateApplicationIdle(bool) {}
void SetWakeupTime(time_t) {}
void SendMountPointChanged(const char*) {}
void RevertNetworkUserToSelf() {}
void SetDirectoryAttributes(const char*, const CStr&) {}
bool ImpersonateNetworkUserUTF8(const char*, const char*) { return false; }
unsigned GetAvailableLocalDrives() { return 0xFFFFFFFFu; }

// Both outputs are overwritten although nothing is read, so the caller sees no stale values and
// receives no buffer.
void GetDirectoryAttributes(const char*, char*& data, int& length) {
    data = nullptr;
    length = 0;
}

unsigned SanitizeWin32FileAttributes(unsigned attributes, bool) { return attributes; }
