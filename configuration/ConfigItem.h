#pragma once

// One setting of the service: it knows its XML element name, its default and
// whether it was changed. Settings form trees (aggregates and lists) whose XML
// text is both the settings file and the configuration text that management
// clients fetch and send back; modified="1" marks what a client changed.
//
// Ownership: name always points at a string literal and is never copied.
// Thread safety: none; a configuration tree belongs to one thread at a time.
// Failures: loads never throw for malformed values (they become 0, false or
// empty); only the settings-protection hook may throw from a load.

class KXMLElement;

// Bit 0 of the load flags: give online disks, jobs and folders fresh
// process-wide ids.
constexpr int kConfigLoadFreshIds = 1;

class ConfigItem {
public:
    explicit ConfigItem(const char* itemName) : name(itemName) {}
    virtual ~ConfigItem() = default;
    ConfigItem(const ConfigItem&) = delete;
    ConfigItem& operator=(const ConfigItem&) = delete;

    virtual bool Modified() const = 0;

    // Finds the own element among the children of parent (first match, ASCII
    // case ignored) and loads from it; a missing element leaves the item as it
    // was. key is the configuration's encryption key or null.
    virtual void LoadFromXML(KXMLElement* parent, const char* key, int flags) = 0;

    // Appends the own element as the last child of parent.
    virtual void SaveToXML(KXMLElement* parent, const char* key) = 0;

    // {"modified", "1", null} while Modified(), otherwise null.
    virtual const char* const* GetXMLAttributes() const;

    // True when the element's attribute "modified" (name in any case, first
    // match) is exactly "1".
    virtual bool LoadModifiedFromXML(KXMLElement* element) const;

    const char* name;  // XML element name, a string literal

protected:
    // The own element among parent's children, or null (also for a null parent).
    KXMLElement* FindElement(KXMLElement* parent) const;

    // strtol base 10 cut to 32 bits: text without digits gives 0, overflow
    // truncates; never throws.
    static int ParseInt32(const char* text);
};
