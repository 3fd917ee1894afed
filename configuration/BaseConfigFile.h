#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigProtectedString.h"

// The root of a settings document: an aggregate plus the document's encryption
// key, which the settings file writes and reads beside the root's element
// (before it), and which is the key of every encrypted item of the tree.
class BaseConfigFile : public ConfigAggregate {
public:
    explicit BaseConfigFile(const char* itemName) : ConfigAggregate(itemName) {}
    // The key is copied without its modified flag.
    BaseConfigFile(const BaseConfigFile& source, bool keepModified)
        : ConfigAggregate(source, keepModified), configEncryptionKey(source.configEncryptionKey, false) {}

    // Mask: 2 protects the document with the user key, 4 with the machine key.
    virtual int GetSecurityFlags() = 0;
    // The key that protects the document for its user.
    virtual CStr GetUserKey() = 0;

    ConfigProtectedString configEncryptionKey{"configEncryptionKey", ""};
};
