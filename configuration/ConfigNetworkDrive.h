#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigString.h"
#include "foundation/KPathUtil.h"

// Where an online disk is mounted: "mapDrive" for the drive-letter platform
// (PlatformVersion 0), "mountPath" for every other platform, this one included.
class ConfigNetworkDrive : public ConfigAggregate {
public:
    explicit ConfigNetworkDrive(const char* itemName);
    ConfigNetworkDrive(const ConfigNetworkDrive& source, bool keepModified);

    const CStr& Get(PlatformVersion version) const;
    // Stores through the item's Set (only a real change marks it modified).
    void Set(PlatformVersion version, const CStr& text);
    void Clear(PlatformVersion version);
    bool IsEnabled(PlatformVersion version) const;

    ConfigString mapDrive{"mapDrive", ""};
    ConfigString mountPath{"mountPath", ""};

protected:
    ConfigString& ItemFor(PlatformVersion version);

private:
    void UpdateItems();
};
