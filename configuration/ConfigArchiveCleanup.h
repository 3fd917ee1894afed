#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigInt.h"

// Clean-up of the archive of old versions.
class ConfigArchiveCleanup : public ConfigAggregate {
public:
    explicit ConfigArchiveCleanup(const char* itemName);
    ConfigArchiveCleanup(const ConfigArchiveCleanup& source, bool keepModified);

    ConfigInt minArchiveCount{"minArchiveCount", 0};
    ConfigInt archiveDuration{"archiveDuration", 95};  // days an old version is kept

private:
    void UpdateItems();
};
