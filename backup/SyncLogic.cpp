#include "backup/SyncLogic.h"

#include "foundation/KDException.h"

namespace {

// The order of the tests matters, as later ones rely on what earlier ones ruled out. An edit beats
// a deletion: with the local file gone, d=1 and r=1 delete the remote file, but d=1 and r=3
// download it. Without a row, two differing files (l=2, d=0, r=3) are a conflict.
SyncFileLogicAction BothWays(int64_t l, int64_t d, int64_t r) {
    if (l == d && d == r) return sfilaNone;
    if (l == 0) {
        if (d == 0) return sfilaDownload;  // r != 0 here
        if (r == 0) return sfilaRemoveDatabase;
        return d == r ? sfilaDeleteRemote : sfilaDownload;
    }
    if (d == 0 && r == 0) return sfilaUpload;
    if (l == r && d != l) return sfilaUpdateDatabase;
    if (l == d && r == 0) return sfilaDeleteLocal;
    if (l == d && r != l) return sfilaDownload;
    if (l != d && r == 0) return sfilaUpload;
    if (l != r && l != d && d == r) return sfilaUpload;
    if (l != r && l != d && d != r) return sfilaConflict;
    KD_THROW_MSG(xAssertFailed, "false");
}

// Direction 1 gives the local side's action; direction 2 mirrors it.
SyncFileLogicAction OneWay(int64_t l, int64_t d, int64_t r, SyncFileLogicAction follow, SyncFileLogicAction missing,
                           SyncFileLogicAction extra) {
    if (l == d && d == r) return sfilaNone;
    if (l == 0 && d != 0 && r == 0) return sfilaRemoveDatabase;
    if (l == 0) return missing;
    if (r == 0) return extra;
    if (l == r) return sfilaUpdateDatabase;  // d != l here
    return follow;
}

}  // namespace

const SyncLogic& SyncLogic::Instance() {
    static const SyncLogic instance;
    return instance;
}

SyncLogic::SyncLogic()
    : folderMatrices_{{
          {sfolaNone, sfolaCreateLocal, sfolaRemoveDatabase, sfolaDeleteRemote, sfolaCreateRemote, sfolaUpdateDatabase,
           sfolaDeleteLocal, sfolaNone},
          {sfolaNone, sfolaDeleteRemote, sfolaRemoveDatabase, sfolaDeleteRemote, sfolaCreateRemote, sfolaUpdateDatabase,
           sfolaCreateRemote, sfolaNone},
          {sfolaNone, sfolaCreateLocal, sfolaRemoveDatabase, sfolaCreateLocal, sfolaDeleteLocal, sfolaUpdateDatabase,
           sfolaDeleteLocal, sfolaNone},
      }} {}

SyncFileLogicAction SyncLogic::GetSyncFileLogicAction(int direction, int64_t l, int64_t d, int64_t r) const {
    switch (direction) {
        case 1:
            return OneWay(l, d, r, sfilaUpload, sfilaDeleteRemote, sfilaUpload);
        case 2:
            return OneWay(l, d, r, sfilaDownload, sfilaDownload, sfilaDeleteLocal);
        default:
            return BothWays(l, d, r);
    }
}

SyncFileLogicAction SyncLogic::GetSyncFileLogicAction(int direction, const SyncFileSides& s) const {
    // Only which times are equal and which are absent matters to the rules,
    // so each side is replaced by a representative: 1 for "as the database
    // remembers", 2 for a local change, 2 or 3 for a remote change (2 when it
    // is the same change as the local one).
    const bool hasRow = s.database != 0;
    const int64_t d = hasRow ? 1 : 0;
    int64_t l = 0;
    // An edit that kept its time still becomes 2: times 100 on all sides with localSizeChanged
    // give l=2, d=1, r=1, which is an upload both ways.
    if (s.local != 0) l = hasRow && s.local == s.database && !s.localSizeChanged ? 1 : 2;
    int64_t r = 0;
    if (s.remote != 0) {
        if (hasRow && s.remote == s.database && !s.remoteSizeChanged)
            r = 1;
        else if (l == 2 && s.local == s.remote && !s.sizesDiffer)
            r = 2;
        else
            r = 3;
    }
    return GetSyncFileLogicAction(direction, l, d, r);
}

SyncFolderLogicAction SyncLogic::GetSyncFolderLogicAction(int direction, bool localExists, bool inDatabase,
                                                          bool remoteExists) const {
    const int set = direction == 1 || direction == 2 ? direction : 0;
    // A local folder with a row but no remote one has index 4+2+0=6: deleted locally in sets 0 and
    // 2, created remotely in set 1.
    return folderMatrices_[set][4 * int(localExists) + 2 * int(inDatabase) + int(remoteExists)];
}
