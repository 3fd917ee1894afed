#pragma once

#include <vector>

#include "configuration/ConfigItem.h"

// A group of settings saved as one element whose children are the members'
// elements in a fixed order (the order given to SetItems is the save order and
// the load order). The members are data members of the concrete aggregate;
// every constructor of a concrete aggregate, the copy constructor included,
// ends with UpdateItems(), which hands its members to SetItems.
// Modified() is true when any member is; the aggregate has no flag of its own.
class ConfigAggregate : public ConfigItem {
public:
    explicit ConfigAggregate(const char* itemName) : ConfigItem(itemName) {}
    // The copy starts without members; the concrete copy constructor copies them.
    ConfigAggregate(const ConfigAggregate& source, bool /*keepModified*/) : ConfigItem(source.name) {}

    // Takes a null-terminated list of member pointers (not owned).
    void SetItems(ConfigItem** list);

    bool Modified() const override;
    // Loads every member from the own element, when there is one.
    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(KXMLElement* parent, const char* key) override;

    int Count() const { return static_cast<int>(items.size()); }

protected:
    std::vector<ConfigItem*> items;  // members in save order, not owned
};
