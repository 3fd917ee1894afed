#include "backup/SyncFolderIcons.h"

void RefreshSyncFolderIcon(const char* /*path*/) {}

void RefreshFileOverlayIcons(const char* /*path*/, FileSystemEntity /*entity*/, FileSystemOperation /*operation*/) {}

bool SetSyncFolderIcon(const char* /*path*/, bool /*on*/) { return true; }

bool SetSyncFolderBusyIcon(const char* /*path*/, bool /*busy*/) { return true; }
