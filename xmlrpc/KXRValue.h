#pragma once
// KXRValue: one value of the system's XML-RPC dialect, how it is written and
// how it is read back.
//
// Written forms (no surrounding "value" element):
//   1 boolean "<boolean>0|1</boolean>"      2 int "<int>%d</int>"
//   3 long int "<string>_li:%d</string>"    4 int64 "<string>_i8:%ld</string>"
//   5 double "<double>%f</double>"          6 string "<string>escaped</string>"
//   7 struct (KXRStruct)                    8 array "<array><data><value>..</value>..</data></array>"
// Read back: "boolean", "i4"/"int", "string" (with "_i8:"/"_li:" giving int64),
// "struct", "array", or a bare text; a received double, base64, date or nil is
// refused with code 88 "xNotSupported".
//
// Ownership: a value owns its struct or array (and so everything below it).
// Thread safety: none; one owner at a time.
// Failures (KDException): 10 "xXMLParseFailed" malformed value text (also for
// arrays and structs nested deeper than MaxNesting), 88 "xNotSupported"
// unsupported type either way, 116 "xValueTypeMismatch" typed access to the
// wrong type.

#include <cstdint>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorArray.h"

class KXMLElement;
class KXRStruct;
class KXRValueArray;

enum ValueType : int {
    xrvBool = 1,
    xrvInt = 2,
    xrvLongInt = 3,
    xrvInt64 = 4,
    xrvDouble = 5,
    xrvString = 6,
    xrvStruct = 7,
    xrvArray = 8,
};

class KXRValue {
public:
    static const char* const LONGINT_STRING_PREFIX;  // "_li:"
    static const char* const INT64_STRING_PREFIX;    // "_i8:"
    // Arrays and structs inside each other deeper than this fail the read (code 10),
    // so a hostile document cannot exhaust the stack.
    static constexpr int MaxNesting = 64;

    explicit KXRValue(bool value);
    explicit KXRValue(int value);
    explicit KXRValue(int64_t value);
    explicit KXRValue(double value);
    explicit KXRValue(const char* text);  // null reads as empty
    explicit KXRValue(const CStr& text);
    explicit KXRValue(KXRStruct* value);                              // takes ownership (null gives an empty struct)
    explicit KXRValue(KXRValueArray* value);                          // takes ownership (null gives an empty array)
    explicit KXRValue(const KelvorArray<CStr, KNullMutex>& strings);  // one string value per element
    virtual ~KXRValue();
    KXRValue(const KXRValue&) = delete;
    KXRValue& operator=(const KXRValue&) = delete;

    // Appends the written form; an unknown type fails with 88.
    virtual void SerializeTo(CStr& out) const;

    // A new value read from `element` (its "value" child when it has one).
    static std::unique_ptr<KXRValue> Deserialize(const KXMLElement* element);
    // The same inside `depth` arrays and structs.
    static std::unique_ptr<KXRValue> Deserialize(const KXMLElement* element, int depth);

    ValueType GetType() const { return type_; }
    // Throws 116 "Incorrect type - expected=%d actual=%d" unless the type matches.
    void VerifyType(ValueType expected) const;

    bool GetBool() const { return bool_; }
    int GetInt() const { return int_; }
    int64_t GetInt64() const { return int64_; }
    double GetDouble() const { return double_; }
    const CStr& GetString() const { return string_; }
    KXRStruct* GetStruct() const { return struct_.get(); }
    KXRValueArray* GetArray() const { return array_.get(); }

    CStr GetCheckedString() const;
    KXRStruct* GetCheckedStruct() const;  // still owned by the value
    // Appends a copy of every element's text; each element must be a string.
    void GetCheckedCStrArray(KelvorArray<CStr, KNullMutex>* out) const;

    // Typed readers of named parameters: each steps into a "value" child first.
    static bool BoolFromValueXml(const KXMLElement* element);
    static int IntFromValueXml(const KXMLElement* element);
    static int64_t Int64FromValueXml(const KXMLElement* element);
    static double DoubleFromValueXml(const KXMLElement* element);
    static CStr StringFromValueXml(const KXMLElement* element);

    // "<value><string>escaped</string></value>" and "<value><int>%d</int></value>".
    static CStr StringXml(const char* text);
    static CStr IntXml(int value);

private:
    KXRValue() = default;

    ValueType type_ = xrvString;            // which field below is meaningful
    bool bool_ = false;                     // type 1
    int int_ = 0;                           // type 2 (and type 3, never made here)
    int64_t int64_ = 0;                     // type 4
    double double_ = 0;                     // type 5
    CStr string_;                           // type 6
    std::unique_ptr<KXRStruct> struct_;     // type 7, else null
    std::unique_ptr<KXRValueArray> array_;  // type 8, else null
};
