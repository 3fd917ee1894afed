// vault_invariants: checks a vault database file (opened read-only) and
// prints every breach. Exit status 0 when every rule holds, 1 on a breach,
// 2 when the file cannot be read or the arguments are wrong.
//
// Usage: vault_invariants <database> [--current-index N] [--flagged-deleted]

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "tests/blockbackup/VaultInvariants.h"

namespace {

struct ConnectionClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

int Usage() {
    std::fprintf(stderr, "usage: vault_invariants <database> [--current-index N] [--flagged-deleted]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    VaultInvariantOptions options;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--flagged-deleted") == 0) {
            options.flaggedChunksDeleted = true;
        } else if (std::strcmp(argv[i], "--current-index") == 0 && i + 1 < argc) {
            char* end = nullptr;
            options.currentCleanupIndex = std::strtoll(argv[++i], &end, 10);
            if (!end || *end) return Usage();
        } else {
            return Usage();
        }
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, ConnectionClose> db(raw);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "vault_invariants: cannot open %s: %s\n", argv[1], raw ? sqlite3_errmsg(raw) : "");
        return 2;
    }
    try {
        const auto breaches = CheckVaultInvariants(QueryOf(db.get()), options);
        for (const std::string& line : breaches) std::printf("%s\n", line.c_str());
        if (breaches.empty()) std::printf("vault invariants hold\n");
        return breaches.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vault_invariants: %s\n", e.what());
        return 2;
    }
}
