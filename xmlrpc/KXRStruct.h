#pragma once
// KXRStruct: an XML-RPC struct. Members are written in hash-bucket order, the
// order front ends rely on byte for byte: bucket 0 to 9 of StringHash(name, 10),
// and within a bucket in insertion order. Names are written as stored (not
// escaped); values always escaped. Duplicate names are kept; look-ups find the
// one inserted first.
//
// Ownership: the struct owns its members, a member owns its value.
// Thread safety: none. Failures (KDException): 10 "xXMLParseFailed" for
// malformed member text, 106 "xKeyNotFound" for a missing member, 116 for a
// member of the wrong type.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/CStr.h"
#include "xmlrpc/KXRValue.h"

class KXMLElement;
class KXRDirectlySerializable;

class KXRStructMember {
public:
    KXRStructMember(const char* name, std::unique_ptr<KXRValue> value);
    const char* Key() const { return name_.GetString(); }
    const CStr& Name() const { return name_; }
    KXRValue* Value() const { return value_.get(); }
    int Bucket() const { return bucket_; }

private:
    CStr name_;                        // as given, also the hash key
    std::unique_ptr<KXRValue> value_;  // owned, never null
    int bucket_;                       // StringHash(name, KXRStruct::BucketCount)
};

class KXRStruct {
public:
    static constexpr int BucketCount = 10;

    KXRStruct() = default;
    virtual ~KXRStruct();
    KXRStruct(const KXRStruct&) = delete;
    KXRStruct& operator=(const KXRStruct&) = delete;

    // "<struct>", every member as "<member><name>..</name><value>..</value></member>", "</struct>".
    void SerializeTo(CStr& out) const;
    CStr Serialize() const;

    // Every child of `element` is one member with a "name" and a "value" child;
    // a member without either stops the read with code 10, keeping the members
    // read before it.
    void DeserializeFrom(const KXMLElement* element);
    // Parses `text` as a document whose root is exactly "struct".
    void DeserializeFrom(const CStr& text);

    void Insert(const char* name, bool value);
    void Insert(const char* name, int value);
    void Insert(const char* name, int64_t value);
    void Insert(const char* name, const char* text);
    void Insert(const char* name, const CStr& text);
    void Insert(const char* name, KXRStruct* value);      // takes ownership
    void Insert(const char* name, KXRValueArray* value);  // takes ownership
    void Insert(const char* name, KXRValue* value);       // takes ownership
    // The object's own value text, stored as a string member.
    void Insert(const char* name, const KXRDirectlySerializable* object);
    void Insert(KXRStructMember* member);  // takes ownership

    // The first member of that name; 106 "Could not find XML struct member: %s" when absent.
    KXRStructMember* SafeLookup(const char* name) const;
    KXRStructMember* Lookup(const char* name) const;  // null when absent
    KXRValue* LookupValue(const char* name) const;
    const CStr& LookupStringValue(const char* name) const;  // type checked; valid while the struct lives
    int LookupIntValue(const char* name) const;             // type checked: an int
    int64_t LookupInt64Value(const char* name) const;       // type checked: a 64-bit integer
    // The member is a string holding a document from which the object reads itself.
    void LookupObjectValue(const char* name, KXRDirectlySerializable* object) const;

    int64_t Count() const { return static_cast<int64_t>(members_.size()); }
    // The members in written order.
    std::vector<const KXRStructMember*> MembersInOrder() const;

    // Nesting depth of arrays and structs above this one while reading.
    void DeserializeFrom(const KXMLElement* element, int depth);

private:
    std::vector<std::unique_ptr<KXRStructMember>> members_;  // insertion order; buckets picked when written
    uint32_t usedBuckets_ = 0;                               // bit b set when bucket b holds a member
};
