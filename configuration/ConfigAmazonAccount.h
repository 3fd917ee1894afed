#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigEncryptedString.h"
#include "configuration/ConfigString.h"
#include "foundation/KelvorListLinks.h"

// A personal Amazon account; element always "amazonAccount".
class ConfigAmazonAccount : public ConfigAggregate, public KelvorListLinks<ConfigAmazonAccount> {
public:
    ConfigAmazonAccount();
    ConfigAmazonAccount(const ConfigAmazonAccount& source, bool keepModified);

    // A new entry with the three values set through Set (all three modified);
    // the caller owns it.
    static ConfigAmazonAccount* Create(const char* nickname, const char* accessKey, const char* secretKey);

    ConfigString accessKey{"accessKey", ""};
    ConfigEncryptedString secretKey{"secretKey", ""};
    ConfigString nickname{"nickname", ""};

private:
    void UpdateItems();
};
