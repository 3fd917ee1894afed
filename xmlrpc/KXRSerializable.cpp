/*
 * Reads typed fields out of received value elements and carries objects to and from struct form.
 * Each typed reader looks for a child named after its type, ignoring case, and parses that child's
 * character data. Objects that describe themselves as a struct are written through a temporary
 * struct and read back through a parsed value, whose struct is handed to FromStruct.
 */
#include "xmlrpc/KXRSerializable.h"

#include "foundation/KDException.h"
#include "foundation/KXMLElement.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRText.h"
#include "xmlrpc/KXRValue.h"

namespace {

template <size_t N>
const KXMLElement* TypedChild(const KXMLElement* element, const char (&name)[N]) {
    if (!element) KD_THROW_MSG(xAssertFailed, "NULL != element");
    const KXMLElement* child = kxr::Child(element, name);
    if (!child) KD_THROW_MSG(xNotSupported, "");
    return child;
}

}  // namespace

bool KXRDirectlySerializable::DeserializeBool(const KXMLElement* element) {
    // Any nonzero number counts as true, so "2" gives true; text without leading digits parses as
    // 0 and gives false.
    return kxr::ParseInt(TypedChild(element, "boolean")->GetData()) != 0;
}

int KXRDirectlySerializable::DeserializeInt(const KXMLElement* element) {
    if (!element) KD_THROW_MSG(xAssertFailed, "NULL != element");
    // "int" wins when both spellings are present; the read fails only if "i4" is missing too.
    const KXMLElement* child = kxr::Child(element, "int");
    if (!child) child = TypedChild(element, "i4");
    return kxr::ParseInt(child->GetData());
}

// The prefix is skipped, not compared; a text too short to hold one is malformed.
int64_t KXRDirectlySerializable::DeserializeInt64(const KXMLElement* element) {
    const KXMLElement* child = TypedChild(element, "string");
    // For "_i8:42" parsing starts at "42"; a text of exactly four characters passes and yields 0.
    if (child->data.Len() < 4) KD_THROW(xXMLParseFailed, "int64 text too short: \"%s\"", child->GetData());
    return kxr::ParseInt64(child->GetData() + 4);
}

double KXRDirectlySerializable::DeserializeDouble(const KXMLElement* element) {
    return kxr::ParseDouble(TypedChild(element, "double")->GetData());
}

CStr KXRDirectlySerializable::DeserializeString(const KXMLElement* element) {
    return kxr::DataOf(TypedChild(element, "string"));
}

KXMLElement* KXRDirectlySerializable::MoveToArrayData(const KXMLElement* element) {
    if (!element) return nullptr;
    const KXMLElement* array = kxr::Child(element, "array");
    return array ? kxr::Child(array, "data") : nullptr;
}

void KXRSerializable::SerializeTo(CStr& out) const {
    // Owned here because ToStruct hands over a new struct, which must be freed even when writing
    // throws.
    std::unique_ptr<KXRStruct> value(ToStruct());
    if (!value) KD_THROW_MSG(xAssertFailed, "NULL != ToStruct()");
    try {
        value->SerializeTo(out);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

std::unique_ptr<KXRValue> KXRSerializable::ToKXRValue() const { return std::make_unique<KXRValue>(ToStruct()); }

void KXRSerializable::DeserializeFrom(const KXMLElement* element) {
    std::unique_ptr<KXRValue> value;
    try {
        value = KXRValue::Deserialize(element);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    if (value->GetType() != xrvStruct) KD_THROW_MSG(xXMLParseFailed, "Could not deserialize object");
    FromStruct(value->GetStruct());
}
