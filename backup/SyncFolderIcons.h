#pragma once
// Folder and file icons of sync folders: desktop platforms mark them in the
// file manager; a server has none, so every hook does nothing.

#include "diskcore/FileChangeEvent.h"

void RefreshSyncFolderIcon(const char* path);
void RefreshFileOverlayIcons(const char* path, FileSystemEntity entity, FileSystemOperation operation);
// Both answer true.
bool SetSyncFolderIcon(const char* path, bool on);
bool SetSyncFolderBusyIcon(const char* path, bool busy);
