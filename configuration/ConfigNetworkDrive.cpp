/*
 * Keeps a mount location in one of two text items and picks between them by platform number: 0
 * goes to mapDrive, every other number to mountPath. The reading and writing methods make that
 * same choice, so a value set for one platform is read back for that platform only. The derived
 * type adds a third item, mountVolume, to the list but saves in the two-item form.
 */
#include "configuration/ConfigNetworkDrive.h"

#include "configuration/LegacyConfigNetworkDrive.h"
#include "foundation/KXMLDoc.h"

ConfigNetworkDrive::ConfigNetworkDrive(const char* itemName) : ConfigAggregate(itemName) { UpdateItems(); }

ConfigNetworkDrive::ConfigNetworkDrive(const ConfigNetworkDrive& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      mapDrive(source.mapDrive, keepModified),
      mountPath(source.mountPath, keepModified) {
    // The item list holds addresses of members, so a copy has to build its own; the source's list
    // would point into the source.
    UpdateItems();
}

void ConfigNetworkDrive::UpdateItems() {
    // SetItems gets no count, so the null entry is what ends the list.
    ConfigItem* list[] = {&mapDrive, &mountPath, nullptr};
    SetItems(list);
}

ConfigString& ConfigNetworkDrive::ItemFor(PlatformVersion version) {
    return static_cast<int>(version) == 0 ? mapDrive : mountPath;
}

const CStr& ConfigNetworkDrive::Get(PlatformVersion version) const {
    return static_cast<int>(version) == 0 ? mapDrive.value : mountPath.value;
}

void ConfigNetworkDrive::Set(PlatformVersion version, const CStr& text) { ItemFor(version).Set(text); }

void ConfigNetworkDrive::Clear(PlatformVersion version) { ItemFor(version).Set(CStr()); }

// A platform counts as enabled just when its text is non-empty, which is why Clear stores the
// empty text.
bool ConfigNetworkDrive::IsEnabled(PlatformVersion version) const { return Get(version).NotEmpty(); }

LegacyConfigNetworkDrive::LegacyConfigNetworkDrive(const char* itemName) : ConfigNetworkDrive(itemName) {
    // The base constructor has run with the two-item list by now; this call brings in mountVolume.
    UpdateItems();
}

LegacyConfigNetworkDrive::LegacyConfigNetworkDrive(const LegacyConfigNetworkDrive& source, bool keepModified)
    : ConfigNetworkDrive(source, keepModified), mountVolume(source.mountVolume, keepModified) {
    UpdateItems();
}

void LegacyConfigNetworkDrive::UpdateItems() {
    ConfigItem* list[] = {&mapDrive, &mountPath, &mountVolume, nullptr};
    SetItems(list);
}

// Writes the two items by name instead of walking the item list, so mountVolume never reaches the
// saved element.
void LegacyConfigNetworkDrive::SaveToXML(KXMLElement* parent, const char* key) {
    KXMLElement* element = parent->AddChild(name, nullptr, GetXMLAttributes());
    mapDrive.SaveToXML(element, key);
    mountPath.SaveToXML(element, key);
}
