#pragma once
// The vault invariant checker: what must hold in a vault database (and, when
// given, its chunk store) after every step of cleanup, repacking, validation
// and backup, since nothing recomputes block cleanup indexes globally.
// Used by the tests and by the vault_invariants program.
//
// Rules: every fileblocks row names a blocks row; a block referenced by a
// version at or above the current cleanup index has a cleanup index at least
// that version's (so 2000000000 when a live version uses it); every block's
// chunk has a chunks row and, with a store, an object whose length covers the
// block's offset plus size; no flagged chunk holds a block an unexpired
// version uses (none at all once flagged chunks were deleted); every
// directory's parent row exists.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class BaseDB;

// Answers a query as rows of text cells (NULL as "NULL"); throws on failure.
using VaultQuery = std::function<std::vector<std::vector<std::string>>(const std::string& sql)>;

VaultQuery QueryOf(BaseDB& db);
VaultQuery QueryOf(sqlite3* connection);

struct VaultInvariantOptions {
    // Versions below this index have expired and bind nothing.
    int64_t currentCleanupIndex = 1;
    // After DeleteFlaggedChunks or DeleteFlaggedChunkBlocks: a flagged chunk
    // must hold no block at all.
    bool flaggedChunksDeleted = false;
    // Object length by chunk id; null checks the database alone.
    const std::map<int64_t, int64_t>* store = nullptr;
};

// One line per breach, e.g. "fileblocks 4 names block 9 without a blocks row";
// empty when every rule holds. At most 20 lines per rule.
std::vector<std::string> CheckVaultInvariants(const VaultQuery& query, const VaultInvariantOptions& options);
