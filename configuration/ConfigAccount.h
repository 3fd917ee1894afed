/*
 * Groups the web service login into one settings element; the password is the one member saved
 * encrypted, provided a key is passed when saving.
 */
#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigEncryptedString.h"
#include "configuration/ConfigString.h"

// The account of the maker's web services ("loginAccount").
class ConfigAccount : public ConfigAggregate {
public:
    explicit ConfigAccount(const char* itemName);
    ConfigAccount(const ConfigAccount& source, bool keepModified);

    ConfigString userName{"userName", ""};
    ConfigEncryptedString password{"password", ""};
    ConfigString domain{"domain", ""};

private:
    void UpdateItems();
};
