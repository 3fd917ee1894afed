#pragma once

#include "configuration/ConfigNetworkDrive.h"

// The network drive as older versions stored it: "mountVolume" is still read
// but never written back, and nothing uses its value.
class LegacyConfigNetworkDrive : public ConfigNetworkDrive {
public:
    explicit LegacyConfigNetworkDrive(const char* itemName);
    LegacyConfigNetworkDrive(const LegacyConfigNetworkDrive& source, bool keepModified);

    // Writes "mapDrive" and "mountPath" only.
    void SaveToXML(KXMLElement* parent, const char* key) override;

    ConfigString mountVolume{"mountVolume", ""};

private:
    void UpdateItems();
};
