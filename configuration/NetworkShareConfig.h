#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigEncryptedString.h"
#include "configuration/ConfigString.h"
#include "foundation/KelvorListLinks.h"

// Credentials of one network share used by a job's folders. Element always
// "NetworkShareConfig".
class NetworkShareConfig : public ConfigAggregate, public KelvorListLinks<NetworkShareConfig> {
public:
    NetworkShareConfig();
    NetworkShareConfig(const NetworkShareConfig& source, bool keepModified);

    ConfigString uncPath{"uncPath", ""};
    ConfigString username{"username", ""};
    ConfigEncryptedString password{"password", ""};

private:
    void UpdateItems();
};
