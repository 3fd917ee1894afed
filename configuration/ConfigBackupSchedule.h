#pragma once

#include "configuration/BackupEnums.h"
#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigEnum.h"
#include "configuration/ConfigInt.h"

// When a backup job runs. A new schedule runs daily at a random time (see
// Randomize); values outside the ranges below are kept and leave the job
// unscheduled.
class ConfigBackupSchedule : public ConfigAggregate {
public:
    explicit ConfigBackupSchedule(const char* itemName);
    // Copies keep the time; they are not randomised again.
    ConfigBackupSchedule(const ConfigBackupSchedule& source, bool keepModified);

    // A random time of day through Set (so a changed item reports modified):
    // minute a multiple of 5; hour 0 or 1, shifted to 17 - offset for local
    // offsets of -8 to -5 hours from GMT, so American users back up at night.
    void Randomize();

    ConfigEnum<BackupInterval> interval{"interval", biDaily};
    ConfigInt dayOfWeek{"dayOfWeek", 0};  // 0 to 6, weekly runs
    ConfigInt hourOfDay{"hourOfDay", 0};  // 0 to 23
    ConfigInt minOfHour{"minOfHour", 0};  // 0 to 59

private:
    void UpdateItems();
};
