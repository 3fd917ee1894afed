#pragma once
// SyncLogic: the decision rules of a sync. An item is decided from three
// modification times (seconds since 1970, 0 = absent): l the local file's,
// d the one the folder's database remembers from the last time both sides
// agreed, r the remote one. A folder's direction picks one of three rule
// sets; any value other than 1 and 2 means both ways.
//
// The rules on times are total: every combination gives an action. A second
// form also reads sizes, because a time alone misses an edit that keeps it
// (touch -r, a copy that keeps times, two writes in one second): a side whose
// size differs from the database's counts as changed, and two sides with the
// same time and different sizes never count as agreeing.
//
// Thread safety: immutable after static initialisation.
// Failures: none reachable; an internal gap in the rules would throw code 90.

#include <array>
#include <cstdint>

// What to do with one file.
enum SyncFileLogicAction : int {
    sfilaNone = 0,            // both sides agree; the database row is written
    sfilaDownload = 1,        // copy the remote file to the local side
    sfilaUpload = 2,          // copy the local file to the online disk
    sfilaDeleteLocal = 3,     // delete the local file
    sfilaDeleteRemote = 4,    // delete the remote file
    sfilaUpdateDatabase = 5,  // both sides agree, the database is stale
    sfilaRemoveDatabase = 6,  // gone on both sides
    sfilaConflict = 7,        // both changed: both versions stay
    sfilaShortCircuit = 8,    // contents found equal: treated as agreement
};

// What to do with one folder.
enum SyncFolderLogicAction : int {
    sfolaNone = 0,
    sfolaCreateLocal = 1,
    sfolaCreateRemote = 2,
    sfolaDeleteLocal = 3,
    sfolaDeleteRemote = 4,
    sfolaUpdateDatabase = 5,
    sfolaRemoveDatabase = 6,
};

// One file as both sides and the database see it, sizes included.
struct SyncFileSides {
    int64_t local = 0;               // l; 0 when absent locally
    int64_t database = 0;            // d; 0 without a row
    int64_t remote = 0;              // r; 0 when absent remotely
    bool localSizeChanged = false;   // local size differs from the row's
    bool remoteSizeChanged = false;  // remote size differs from the row's
    bool sizesDiffer = false;        // local and remote sizes differ
};

class SyncLogic {
public:
    static const SyncLogic& Instance();

    SyncFileLogicAction GetSyncFileLogicAction(int direction, int64_t l, int64_t d, int64_t r) const;
    // The times made to tell the size changes, then the rules above.
    SyncFileLogicAction GetSyncFileLogicAction(int direction, const SyncFileSides& sides) const;
    SyncFolderLogicAction GetSyncFolderLogicAction(int direction, bool localExists, bool inDatabase,
                                                   bool remoteExists) const;

private:
    SyncLogic();

    // Per direction 0, 1, 2; index 4 x local + 2 x database + remote.
    std::array<std::array<SyncFolderLogicAction, 8>, 3> folderMatrices_;
};
