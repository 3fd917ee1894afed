#pragma once
// The two ways an object travels as an XML-RPC value.
//
// KXRDirectlySerializable: the object writes its own value text (usually with
// KXRSerializer) and reads itself from a "value" element. The static readers
// help it read typed fields from its own elements.
// KXRSerializable: the object converts itself to and from a KXRStruct.
//
// Failures (KDException): the readers fail with 90 "xAssertFailed" for a null
// element and 88 "xNotSupported" when the typed child is missing; DeserializeInt64
// fails with 10 on a text shorter than its 4-character prefix.
// KXRSerializable::DeserializeFrom fails with 10 "Could not deserialize object"
// unless the value is a struct.

#include <cstdint>
#include <memory>

#include "foundation/CStr.h"

class KXMLElement;
class KXRStruct;
class KXRValue;

class KXRDirectlySerializable {
public:
    virtual ~KXRDirectlySerializable() = default;
    // Appends the value text without the surrounding "value" element.
    virtual void SerializeTo(CStr& out) const = 0;
    // Reads the object from the "value" element of a parameter or member.
    virtual void DeserializeFrom(const KXMLElement* element) = 0;

    static bool DeserializeBool(const KXMLElement* element);
    static int DeserializeInt(const KXMLElement* element);
    static int64_t DeserializeInt64(const KXMLElement* element);  // number after the first 4 characters
    static double DeserializeDouble(const KXMLElement* element);
    static CStr DeserializeString(const KXMLElement* element);
    // The "data" child of the element's "array" child; null when either is missing.
    static KXMLElement* MoveToArrayData(const KXMLElement* element);
};

class KXRSerializable {
public:
    virtual ~KXRSerializable() = default;
    // A new struct describing the object; the caller deletes it.
    virtual KXRStruct* ToStruct() const = 0;
    virtual void FromStruct(KXRStruct* value) = 0;

    // Appends the struct text.
    void SerializeTo(CStr& out) const;
    // A new struct value.
    std::unique_ptr<KXRValue> ToKXRValue() const;
    void DeserializeFrom(const KXMLElement* element);
};
