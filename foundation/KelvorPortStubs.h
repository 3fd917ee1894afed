#pragma once
// Platform layer: operations that exist for other platforms and answer fixed
// values here, so the rest of the system can call them everywhere.
// Thread safety: no state.

#include <ctime>

#include "foundation/CStr.h"

bool IsMappedDrive(char letter);          // false
bool EnsureBackupAndRestorePrivileges();  // true
int GetWindowsVersion();                  // 0
int GetMacVersion();                      // 0
bool HasResourceFork(const char* path);   // false
bool IsFATVolume(const char* path);       // false
// false for every path: the test follows links, so a link reports its target.
bool IsSymbolicLinkUTF8(const char* path);
void UpdateApplicationIdle(bool idle);                                    // nothing
void SetWakeupTime(time_t when);                                          // nothing
void SendMountPointChanged(const char* path);                             // nothing
void RevertNetworkUserToSelf();                                           // nothing
void SetDirectoryAttributes(const char* path, const CStr& attributes);    // nothing
bool ImpersonateNetworkUserUTF8(const char* user, const char* password);  // false
unsigned GetAvailableLocalDrives();                                       // 0xFFFFFFFF
// data null, length 0.
void GetDirectoryAttributes(const char* path, char*& data, int& length);
// The attributes unchanged.
unsigned SanitizeWin32FileAttributes(unsigned attributes, bool forDirectory);
