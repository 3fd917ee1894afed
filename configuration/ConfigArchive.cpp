/*
 * Implements construction and copying of the two archive settings groups. Each constructor
 * finishes by registering the addresses of its own members, which the inherited load, save and
 * change checks then walk.
 */
#include "configuration/ConfigArchiveCleanup.h"
#include "configuration/ConfigArchiveSettings.h"

ConfigArchiveSettings::ConfigArchiveSettings(const char* itemName) : ConfigAggregate(itemName) { UpdateItems(); }

ConfigArchiveSettings::ConfigArchiveSettings(const ConfigArchiveSettings& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      archiveUpdated(source.archiveUpdated, keepModified),
      archiveDeleted(source.archiveDeleted, keepModified),
      maxArchiveSize(source.maxArchiveSize, keepModified),
      maxArchiveCount(source.maxArchiveCount, keepModified),
      enableExcludeTypes(source.enableExcludeTypes, keepModified),
      enableExcludeFolders(source.enableExcludeFolders, keepModified),
      archiveExcludeTypes(source.archiveExcludeTypes, keepModified),
      archiveExcludeFolders(source.archiveExcludeFolders, keepModified) {
    // The base copy starts with an empty list, so without this call the copy would load and save
    // nothing.
    UpdateItems();
}

void ConfigArchiveSettings::UpdateItems() {
    // The order here is the order of the saved elements. A new member must be added both here and
    // to the copy constructor, or it is not saved or falls back to its default in copies.
    ConfigItem* list[] = {&archiveUpdated,      &archiveDeleted,        &maxArchiveSize,
                          &maxArchiveCount,     &enableExcludeTypes,    &enableExcludeFolders,
                          &archiveExcludeTypes, &archiveExcludeFolders, nullptr};
    SetItems(list);
}

ConfigArchiveCleanup::ConfigArchiveCleanup(const char* itemName) : ConfigAggregate(itemName) { UpdateItems(); }

ConfigArchiveCleanup::ConfigArchiveCleanup(const ConfigArchiveCleanup& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      minArchiveCount(source.minArchiveCount, keepModified),
      archiveDuration(source.archiveDuration, keepModified) {
    UpdateItems();
}

void ConfigArchiveCleanup::UpdateItems() {
    ConfigItem* list[] = {&minArchiveCount, &archiveDuration, nullptr};
    SetItems(list);
}
