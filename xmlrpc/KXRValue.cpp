/*
 * Converts typed values to XML-RPC text and back. The constructors set type_ together with its
 * matching field, SerializeTo switches on it, and VerifyType guards the checked getters.
 * Deserialize builds a whole tree, passing a growing depth down through structs and arrays, while
 * the FromValueXml readers take a single scalar straight from an element without building a value.
 * Wide integers travel as strings with a prefix, so an ordinary string that starts with "_i8:" or
 * "_li:" comes back as an int64.
 */
#include "xmlrpc/KXRValue.h"

#include "foundation/KDException.h"
#include "xmlrpc/KXRSerializer.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRText.h"
#include "xmlrpc/KXRValueArray.h"

using kxr::Child;
using kxr::NameIs;

// Both prefixes must stay four characters long: the readers compare four characters and then parse
// from text + 4.
const char* const KXRValue::LONGINT_STRING_PREFIX = "_li:";
const char* const KXRValue::INT64_STRING_PREFIX = "_i8:";

KXRValue::KXRValue(bool value) : type_(xrvBool), bool_(value) {}
KXRValue::KXRValue(int value) : type_(xrvInt), int_(value) {}
KXRValue::KXRValue(int64_t value) : type_(xrvInt64), int64_(value) {}
KXRValue::KXRValue(double value) : type_(xrvDouble), double_(value) {}
KXRValue::KXRValue(const char* text) : type_(xrvString), string_(text) {}
KXRValue::KXRValue(const CStr& text) : type_(xrvString), string_(text) {}
// Null is replaced by an empty struct, because SerializeTo dereferences struct_ without a check;
// the array form below does the same.
KXRValue::KXRValue(KXRStruct* value) : type_(xrvStruct), struct_(value ? value : new KXRStruct) {}
KXRValue::KXRValue(KXRValueArray* value) : type_(xrvArray), array_(value ? value : new KXRValueArray) {}

KXRValue::KXRValue(const KelvorArray<CStr, KNullMutex>& strings) : type_(xrvArray), array_(new KXRValueArray) {
    for (int i = 0; i < strings.Count(); ++i) {
        const CStr* s = strings.GetAt(i);
        // A null slot becomes an empty string, so indexes still match those of the source array.
        array_->Append(new KXRValue(s ? *s : CStr()));
    }
}

// Defined here because deleting through the unique_ptr members needs the complete KXRStruct and
// KXRValueArray, which the header only declares.
KXRValue::~KXRValue() = default;

void KXRValue::SerializeTo(CStr& out) const {
    KXRSerializer w(out);
    switch (type_) {
        case xrvBool:
            w.Value(bool_);
            return;
        case xrvInt:
            w.Value(int_);
            return;
        // An int_ of 5 is written as "<string>_li:5</string>". Deserialize turns that into
        // xrvInt64, so this type does not survive a round trip.
        case xrvLongInt:
            kxr::Lit(out, "<string>_li:");
            out.AddInt(int_);
            kxr::Lit(out, "</string>");
            return;
        case xrvInt64:
            w.Value(int64_);
            return;
        case xrvDouble:
            // %f keeps six decimals: 1.5 becomes "1.500000", and smaller fractions are rounded
            // away.
            out.AppendFormat("<double>%f</double>", double_);
            return;
        case xrvString:
            w.Value(string_.GetString());
            return;
        case xrvStruct:
            struct_->SerializeTo(out);
            return;
        case xrvArray:
            w.ArrayStart();
            for (int i = 0; i < array_->Count(); ++i) {
                // The written forms carry no "value" element of their own, so the array adds one
                // around each item.
                w.ValueStart();
                array_->GetAt(i)->SerializeTo(out);
                w.ValueEnd();
            }
            w.ArrayEnd();
            return;
    }
    KD_THROW(xNotSupported, "Cannot write XML-RPC value of type %d", static_cast<int>(type_));
}

std::unique_ptr<KXRValue> KXRValue::Deserialize(const KXMLElement* element) { return Deserialize(element, 0); }

// One pass over the children picks the first of each kind, in the order of
// precedence: boolean, i4, int, string, then struct or array.
std::unique_ptr<KXRValue> KXRValue::Deserialize(const KXMLElement* element, int depth) {
    if (!element) KD_THROW_MSG(xAssertFailed, "NULL != element");
    // Callers may pass either the "value" element itself or a parent holding one.
    const KXMLElement* valueElement = Child(element, "value");
    if (!valueElement) valueElement = element;

    const KXMLElement *boolean = nullptr, *i4 = nullptr, *integer = nullptr, *string = nullptr;
    const KXMLElement *structure = nullptr, *array = nullptr, *first = nullptr;
    for (const KXMLElement* c = valueElement->GetFirstChild(); c; c = c->GetNextSibling()) {
        // Remembers a child of whatever name, so that an unsupported type can later be told apart
        // from bare text.
        if (!first) first = c;
        if (!boolean && NameIs(c, "boolean"))
            boolean = c;
        else if (!i4 && NameIs(c, "i4"))
            i4 = c;
        else if (!integer && NameIs(c, "int"))
            integer = c;
        else if (!string && NameIs(c, "string"))
            string = c;
        else if (!structure && NameIs(c, "struct"))
            structure = c;
        else if (!array && NameIs(c, "array"))
            array = c;
    }

    std::unique_ptr<KXRValue> value(new KXRValue);
    if (boolean) {
        value->type_ = xrvBool;
        value->bool_ = kxr::ParseInt(boolean->GetData()) != 0;
    } else if (i4 || integer) {
        value->type_ = xrvInt;
        value->int_ = kxr::ParseInt((i4 ? i4 : integer)->GetData());
    } else if (string) {
        const char* text = string->GetData();
        // "_i8:42" yields the int64 42. A text shorter than four characters does not match, since
        // strncmp stops at the terminator.
        if (strncmp(text, INT64_STRING_PREFIX, 4) == 0 || strncmp(text, LONGINT_STRING_PREFIX, 4) == 0) {
            value->type_ = xrvInt64;
            value->int64_ = kxr::ParseInt64(text + 4);
        } else {
            value->type_ = xrvString;
            value->string_ = kxr::DataOf(string);
        }
    } else if (first) {
        // There are children, but none of a known kind: "<value><double>1.5</double></value>" ends
        // here, with "double" named in the message.
        if (!structure && !array)
            KD_THROW(xNotSupported, "XML-RPC value of type %s cannot be received", first->name.GetString());
        // Tested before descending. The outermost array is read at depth 0, so 64 nested arrays
        // pass and the 65th, at depth 64, fails; a scalar at depth 64 is still read.
        if (depth >= MaxNesting)
            KD_THROW(xXMLParseFailed, "XML-RPC values nested deeper than %d levels", static_cast<int>(MaxNesting));
        if (structure) {
            value->type_ = xrvStruct;
            value->struct_ = std::make_unique<KXRStruct>();
            value->struct_->DeserializeFrom(structure, depth + 1);
        } else {
            const KXMLElement* data = Child(array, "data");
            if (!data) KD_THROW_MSG(xXMLParseFailed, "");
            value->type_ = xrvArray;
            value->array_ = std::make_unique<KXRValueArray>();
            // Each child of "data" becomes an element, whatever its name. The array already
            // belongs to value, so a throw from a later child frees the elements read so far.
            for (const KXMLElement* c = data->GetFirstChild(); c; c = c->GetNextSibling())
                value->array_->Append(Deserialize(c, depth + 1).release());
        }
    } else {
        // No child elements, so the element's own text is the string. Prefixes are not examined
        // here: a bare "_i8:5" stays a string.
        value->type_ = xrvString;
        value->string_ = kxr::DataOf(valueElement);
    }
    return value;
}

void KXRValue::VerifyType(ValueType expected) const {
    if (type_ != expected)
        KD_THROW(xValueTypeMismatch, "Incorrect type - expected=%d actual=%d", static_cast<int>(expected),
                 static_cast<int>(type_));
}

CStr KXRValue::GetCheckedString() const {
    VerifyType(xrvString);
    return string_;
}

KXRStruct* KXRValue::GetCheckedStruct() const {
    VerifyType(xrvStruct);
    return struct_.get();
}

void KXRValue::GetCheckedCStrArray(KelvorArray<CStr, KNullMutex>* out) const {
    VerifyType(xrvArray);
    for (int i = 0; i < array_->Count(); ++i) {
        KXRValue* element = array_->GetAt(i);
        // Types are checked one element at a time: a non-string at index 2 throws after the first
        // two copies have already been appended to out.
        element->VerifyType(xrvString);
        out->Append(new CStr(element->string_));
    }
}

namespace {

const KXMLElement* StepIntoValue(const KXMLElement* element) {
    if (!element) KD_THROW_MSG(xAssertFailed, "NULL != element");
    const KXMLElement* value = Child(element, "value");
    return value ? value : element;
}

}  // namespace

bool KXRValue::BoolFromValueXml(const KXMLElement* element) {
    const KXMLElement* b = Child(StepIntoValue(element), "boolean");
    if (!b) KD_THROW_MSG(xXMLParseFailed, "Expected bool value not found");
    return kxr::ParseInt(b->GetData()) != 0;
}

int KXRValue::IntFromValueXml(const KXMLElement* element) {
    const KXMLElement* v = StepIntoValue(element);
    const KXMLElement* i = Child(v, "int");
    // "int" wins over "i4" here, the reverse of Deserialize; this matters only when both are
    // present.
    if (!i) i = Child(v, "i4");
    if (!i) KD_THROW_MSG(xXMLParseFailed, "Expected int/i4 value not found");
    return kxr::ParseInt(i->GetData());
}

int64_t KXRValue::Int64FromValueXml(const KXMLElement* element) {
    const KXMLElement* s = Child(StepIntoValue(element), "string");
    // Stricter than Deserialize: a string without a prefix, or a plain "int" element, falls
    // through to the throw.
    if (s) {
        const char* text = s->GetData();
        if (strncmp(text, INT64_STRING_PREFIX, 4) == 0 || strncmp(text, LONGINT_STRING_PREFIX, 4) == 0)
            return kxr::ParseInt64(text + 4);
    }
    KD_THROW_MSG(xXMLParseFailed, "Expected int64 value not found");
}

double KXRValue::DoubleFromValueXml(const KXMLElement* element) {
    // Doubles can be read this way although Deserialize refuses them.
    const KXMLElement* d = Child(StepIntoValue(element), "double");
    if (!d) KD_THROW_MSG(xXMLParseFailed, "Expected double value not found");
    return kxr::ParseDouble(d->GetData());
}

CStr KXRValue::StringFromValueXml(const KXMLElement* element) {
    const KXMLElement* v = StepIntoValue(element);
    const KXMLElement* s = Child(v, "string");
    // A missing "string" child is no error; the value's own text is used. A prefix such as "_i8:"
    // is not stripped.
    return kxr::DataOf(s ? s : v);
}

CStr KXRValue::StringXml(const char* text) {
    CStr out;
    // The true argument asks for the surrounding "value" element, which SerializeTo leaves out.
    KXRSerializer(out).Value(text ? text : "", true);
    return out;
}

CStr KXRValue::IntXml(int value) {
    CStr out;
    KXRSerializer(out).Value(value, true);
    return out;
}
