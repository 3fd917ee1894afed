#pragma once
// Waiting for a vault's opening to end, for tests that open vaults.

#include <chrono>

#include "blockbackup/BlockBackupManager.h"
#include "tests/support/KDTestEventually.h"

// Waits until the opening has ended (100 or -1) and the worker is idle;
// answers the progress.
inline int WaitForVaultOpen(BlockBackupManager& vault, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Eventually(
        [&] {
            const int progress = vault.GetOpenProgress();
            return (progress == 100 || progress == BlockBackupManager::kOpenFailed) && !vault.IsActive() &&
                   vault.PendingOperationCount() == 0;
        },
        limit);
    return vault.GetOpenProgress();
}
