/*
 * Keeps struct members in insertion order and produces the bucket order only when writing or
 * listing them. A member's bucket is hashed once at construction, and a bit mask of occupied
 * buckets lets writing and look-ups skip empty ones. Reading from text parses a document, then
 * turns each child of its root into a member through the same Insert the typed overloads use.
 * Typed look-ups go through SafeLookup and then check the value's type before returning it.
 */
#include "xmlrpc/KXRStruct.h"

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KelvorHashFunctions.h"
#include "xmlrpc/KXRSerializable.h"
#include "xmlrpc/KXRSerializer.h"
#include "xmlrpc/KXRText.h"
#include "xmlrpc/KXRValueArray.h"

// The bucket must come from the same hash and count that Lookup uses, otherwise a stored member
// could not be found by name.
KXRStructMember::KXRStructMember(const char* name, std::unique_ptr<KXRValue> value)
    : name_(name), value_(std::move(value)), bucket_(static_cast<int>(StringHash(name, KXRStruct::BucketCount))) {
    if (!value_) KD_THROW_MSG(xAssertFailed, "NULL != value");
}

KXRStruct::~KXRStruct() = default;

void KXRStruct::SerializeTo(CStr& out) const {
    KXRSerializer w(out);
    w.StructStart();
    // One pass over the members per occupied bucket keeps insertion order inside a bucket. Members
    // a, b and c in buckets 7, 2 and 7 are written as b, a, c.
    for (int b = 0; b < BucketCount; ++b) {
        if (!(usedBuckets_ & (1u << b))) continue;
        for (const auto& m : members_) {
            if (m->Bucket() != b) continue;
            w.StructStartMember(m->Key());
            // The value appends to the same string as the serializer. The pieces stay in order
            // because each serializer call flushes its text before it returns.
            m->Value()->SerializeTo(out);
            w.StructEndMember();
        }
    }
    w.StructEnd();
}

CStr KXRStruct::Serialize() const {
    CStr out;
    SerializeTo(out);
    return out;
}

// Follows the same order as SerializeTo, so a change to one must be made in the other. The
// pointers are borrowed and end with the struct.
std::vector<const KXRStructMember*> KXRStruct::MembersInOrder() const {
    std::vector<const KXRStructMember*> order;
    order.reserve(members_.size());
    for (int b = 0; b < BucketCount; ++b)
        for (const auto& m : members_)
            if (m->Bucket() == b) order.push_back(m.get());
    return order;
}

void KXRStruct::DeserializeFrom(const KXMLElement* element) { DeserializeFrom(element, 1); }

void KXRStruct::DeserializeFrom(const KXMLElement* element, int depth) {
    if (!element) KD_THROW_MSG(xAssertFailed, "NULL != element");
    // Existing members are kept, so reading into a filled struct appends. On a duplicate name the
    // older member still wins look-ups.
    members_.reserve(members_.size() + static_cast<size_t>(element->childList.Count()));
    for (const KXMLElement* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
        const KXMLElement* name = kxr::Child(c, "name");
        const KXMLElement* value = kxr::Child(c, "value");
        if (!name || !value) KD_THROW_MSG(xXMLParseFailed, "");
        // The depth is passed on unchanged; the public overload starts it at 1.
        Insert(new KXRStructMember(name->GetData(), KXRValue::Deserialize(value, depth)));
    }
}

void KXRStruct::DeserializeFrom(const CStr& text) {
    KXMLDoc document;
    if (!document.ParseDocument(text.GetString(), text.GetLength(), false))
        KD_THROW(xXMLParseFailed, "error parsing struct: %s", document.GetErrorString());
    const KXMLElement* root = document.GetRootElement();
    if (!root || root->name != "struct") KD_THROW_MSG(xXMLParseFailed, "struct element not found");
    DeserializeFrom(root);
}

void KXRStruct::Insert(KXRStructMember* member) {
    if (!member) KD_THROW_MSG(xAssertFailed, "NULL != member");
    // Ownership is taken before the vector grows, so the member is freed if push_back throws. The
    // raw pointer stays usable below because the vector's element then owns the same object.
    std::unique_ptr<KXRStructMember> owned(member);
    members_.push_back(std::move(owned));
    usedBuckets_ |= 1u << member->Bucket();
}

void KXRStruct::Insert(const char* name, bool value) {
    Insert(new KXRStructMember(name, std::make_unique<KXRValue>(value)));
}
void KXRStruct::Insert(const char* name, int value) {
    Insert(new KXRStructMember(name, std::make_unique<KXRValue>(value)));
}
void KXRStruct::Insert(const char* name, int64_t value) {
    Insert(new KXRStructMember(name, std::make_unique<KXRValue>(value)));
}
void KXRStruct::Insert(const char* name, const char* text) {
    Insert(new KXRStructMember(name, std::make_unique<KXRValue>(text)));
}
void KXRStruct::Insert(const char* name, const CStr& text) {
    Insert(new KXRStructMember(name, std::make_unique<KXRValue>(text)));
}
void KXRStruct::Insert(const char* name, KXRStruct* value) {
    std::unique_ptr<KXRStruct> owned(value);
    Insert(new KXRStructMember(name, std::make_unique<KXRValue>(owned.release())));
}
void KXRStruct::Insert(const char* name, KXRValueArray* value) {
    std::unique_ptr<KXRValueArray> owned(value);
    Insert(new KXRStructMember(name, std::make_unique<KXRValue>(owned.release())));
}
void KXRStruct::Insert(const char* name, KXRValue* value) {
    // A null value is rejected by the member's constructor, before anything is added to the
    // struct.
    Insert(new KXRStructMember(name, std::unique_ptr<KXRValue>(value)));
}

void KXRStruct::Insert(const char* name, const KXRDirectlySerializable* object) {
    if (!object) KD_THROW_MSG(xNotSupported, "Insert: NULL object member");
    // The wrapper gives the stored text a single root, which LookupObjectValue later parses and
    // passes to the object as its "value" element. Since it is kept as a string, this markup is
    // escaped when the struct is written.
    CStr text("<value>");
    object->SerializeTo(text);
    text += "</value>";
    Insert(name, text);
}

KXRStructMember* KXRStruct::Lookup(const char* name) const {
    if (!name) return nullptr;
    const int bucket = static_cast<int>(StringHash(name, BucketCount));
    // For bucket 3 this tests bit value 8; a clear bit proves the name absent without scanning the
    // members.
    if (!(usedBuckets_ & (1u << bucket))) return nullptr;
    for (const auto& m : members_)
        if (m->Bucket() == bucket && StringCompare(m->Key(), name) == 0) return m.get();
    return nullptr;
}

KXRStructMember* KXRStruct::SafeLookup(const char* name) const {
    KXRStructMember* member = Lookup(name);
    if (!member) KD_THROW(xKeyNotFound, "Could not find XML struct member: %s", name ? name : "");
    return member;
}

KXRValue* KXRStruct::LookupValue(const char* name) const { return SafeLookup(name)->Value(); }

// The reference points into the stored value, so no copy is made.
const CStr& KXRStruct::LookupStringValue(const char* name) const {
    KXRValue* value = LookupValue(name);
    value->VerifyType(xrvString);
    return value->GetString();
}

int KXRStruct::LookupIntValue(const char* name) const {
    KXRValue* value = LookupValue(name);
    value->VerifyType(xrvInt);
    return value->GetInt();
}

int64_t KXRStruct::LookupInt64Value(const char* name) const {
    // An int member fails this check instead of being widened, just as LookupIntValue refuses a
    // 64-bit one.
    KXRValue* value = LookupValue(name);
    value->VerifyType(xrvInt64);
    return value->GetInt64();
}

void KXRStruct::LookupObjectValue(const char* name, KXRDirectlySerializable* object) const {
    if (!object) KD_THROW_MSG(xAssertFailed, "NULL != object");
    const CStr& text = LookupStringValue(name);
    KXMLDoc document;
    if (!document.ParseDocument(text.GetString(), text.GetLength(), false) || !document.GetRootElement())
        KD_THROW(xXMLParseFailed, "error parsing XML object in struct: %s", document.GetErrorString());
    // The document lives only for this call, so the object must copy what it needs and keep no
    // element pointers.
    object->DeserializeFrom(document.GetRootElement());
}
