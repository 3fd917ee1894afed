/*
 * Passes loading, saving and change checks on to the registered members, one nesting level below
 * the group's own element.
 */
#include "configuration/ConfigAggregate.h"

#include "foundation/KXMLDoc.h"

void ConfigAggregate::SetItems(ConfigItem** list) {
    ConfigItem** end = list;
    while (*end != nullptr) ++end;
    items.assign(list, end);  // one exact allocation
}

bool ConfigAggregate::Modified() const {
    for (const ConfigItem* item : items) {
        if (item->Modified()) return true;
    }
    return false;
}

void ConfigAggregate::LoadFromXML(KXMLElement* parent, const char* key, int flags) {
    KXMLElement* element = FindElement(parent);
    if (element == nullptr) return;
    for (ConfigItem* item : items) item->LoadFromXML(element, key, flags);
}

void ConfigAggregate::SaveToXML(KXMLElement* parent, const char* key) {
    // GetXMLAttributes asks Modified(), so one changed member is enough to mark the whole group's
    // element as modified.
    KXMLElement* element = parent->AddChild(name, nullptr, GetXMLAttributes());
    for (ConfigItem* item : items) item->SaveToXML(element, key);
}
