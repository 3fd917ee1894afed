#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigInt.h"

// File publishing. The element is always "PublishConfig", whatever name the
// owner passes.
class PublishConfig : public ConfigAggregate {
public:
    explicit PublishConfig(const char* ownerName = "PublishConfig");
    PublishConfig(const PublishConfig& source, bool keepModified);

    ConfigBool publishActive{"publishActive", false};
    ConfigInt bucketID{"bucketID", 0};  // the online disk published from
    ConfigInt timeToLive{"timeToLive", 7};

private:
    void UpdateItems();
};
