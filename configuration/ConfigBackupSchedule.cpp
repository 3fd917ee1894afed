/*
 * Sets up backup schedules, giving each newly built one a random start time while copies keep the
 * time of their source.
 */
#include "configuration/ConfigBackupSchedule.h"

#include <cstdlib>

#include "foundation/CStr.h"
#include "foundation/KDateText.h"

ConfigBackupSchedule::ConfigBackupSchedule(const char* itemName) : ConfigAggregate(itemName) {
    UpdateItems();
    Randomize();
}

ConfigBackupSchedule::ConfigBackupSchedule(const ConfigBackupSchedule& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      interval(source.interval, keepModified),
      dayOfWeek(source.dayOfWeek, keepModified),
      hourOfDay(source.hourOfDay, keepModified),
      minOfHour(source.minOfHour, keepModified) {
    UpdateItems();
}

void ConfigBackupSchedule::UpdateItems() {
    ConfigItem* list[] = {&interval, &dayOfWeek, &hourOfDay, &minOfHour, nullptr};
    SetItems(list);
}

void ConfigBackupSchedule::Randomize() {
    int offset = GetTimeZoneHoursFromGMT();
    // Offset -5 gives base 22, so hour 22 or 23; offset -8 gives 25, which the modulo below wraps
    // to hour 1 or 2.
    int base = (offset >= -8 && offset <= -5) ? 17 - offset : 0;
    hourOfDay.Set((base + std::rand() % 2) % 24);
    minOfHour.Set(5 * (std::rand() % 12));
}
