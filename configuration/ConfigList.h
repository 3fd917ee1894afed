#pragma once

#include "configuration/ConfigItem.h"
#include "foundation/KFastMutex.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KelvorList.h"

// A list of owned aggregates (T), saved as one element with one "value" child
// per entry, each holding the entry's own element. The list has a modified
// flag of its own, set by PutRear, Remove and a Clear of a non-empty list;
// Modified() is also true when any entry reports a change.
// No lock: a configuration belongs to one thread at a time.
template <class T>
class ConfigList : public KelvorList<T, KNullMutex, 0>, public ConfigItem {
    using Base = KelvorList<T, KNullMutex, 0>;

public:
    explicit ConfigList(const char* itemName) : ConfigItem(itemName) {}
    // Deep copy: every entry copied with the same keepModified.
    ConfigList(const ConfigList& source, bool keepModified)
        : ConfigItem(source.name), modified(keepModified && source.modified) {
        for (T* entry : source.Walk()) {
            Base::PutRear(new T(*entry, keepModified));
        }
    }
    ~ConfigList() override { Base::Clear(true); }

    // Loads replace all entries: one new T (with its defaults) per child of the
    // own element, whatever the child is called.
    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override {
        KXMLElement* element = FindElement(parent);
        if (element == nullptr) return;
        Base::Clear(true);
        for (KXMLElement* child : element->childList.Walk()) {
            T* entry = new T();
            Base::PutRear(entry);
            entry->LoadFromXML(child, key, flags);
        }
        modified = LoadModifiedFromXML(element);
    }

    void SaveToXML(KXMLElement* parent, const char* key) override {
        KXMLElement* element = parent->AddChild(name, nullptr, GetXMLAttributes());
        for (T* entry : Base::Walk()) {
            entry->SaveToXML(element->AddChild("value", nullptr, nullptr), key);
        }
    }

    bool Modified() const override {
        if (modified) return true;
        for (T* entry : Base::Walk()) {
            if (entry->Modified()) return true;
        }
        return false;
    }

    // Takes ownership and appends; marks the list modified.
    void PutRear(T* entry) {
        modified = true;
        Base::PutRear(entry);
    }
    // Unlinks without deleting (the caller owns the entry again); marks modified.
    void Remove(T* entry) {
        modified = true;
        Base::Remove(entry);
    }
    // Marks modified only when the list held entries.
    void Clear(bool deleteItems) {
        if (Base::Count() > 0) modified = true;
        Base::Clear(deleteItems);
    }

    bool modified = false;  // the list's own change: an entry added, removed or cleared
};
