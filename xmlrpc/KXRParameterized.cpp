/*
 * Writes named parameters into a document text and reads them back from a parsed tree. The
 * AddParam forms go through WriteParam, which frames the value and undoes a failed one, while
 * StartParams and EndParams write the tags around them. For reading, SetXmlParamSource must come
 * first; the typed getters then find their element with GetElementForParamByName and leave the
 * conversion to KXRValue or to the object. DeserializeParameters instead collects values by
 * position.
 */
#include "xmlrpc/KXRParameterized.h"

#include <cstring>

#include "foundation/KDException.h"
#include "xmlrpc/KXRSerializable.h"
#include "xmlrpc/KXRSerializer.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRText.h"
#include "xmlrpc/KXRValue.h"

namespace {

// Restores the text to its length at construction unless Keep() was called,
// so a parameter whose writing fails leaves no trace.
class TextMark {
public:
    explicit TextMark(CStr& text) : text_(text), length_(text.GetLength()) {}
    ~TextMark() {
        if (!kept_ && text_.GetLength() > length_) text_.TruncateAt(length_);
    }
    void Keep() { kept_ = true; }

private:
    CStr& text_;       // the document text
    unsigned length_;  // its length before the parameter
    bool kept_ = false;
};

}  // namespace

void KXRParameterized::StartParams() {
    // The flag makes a second call harmless; KXRMethodResponse::SetFault sets it too, so that no
    // params tag follows a fault.
    if (paramsStarted_) return;
    kxr::Lit(text_, "<params>");
    paramsStarted_ = true;
}

void KXRParameterized::EndParams() {
    if (paramsEnded_) return;
    kxr::Lit(text_, "</params>");
    paramsEnded_ = true;
}

void KXRParameterized::OpenParam(CStr& out, const char* name) const {
    kxr::Lit(out, "<param name=\"");
    // A null name is written as an empty one, and the look-ups below treat null the same way.
    if (name) out.AddString(name);
    kxr::Lit(out, "\"><value>");
}

void KXRParameterized::CloseParam(CStr& out) { kxr::Lit(out, "</value></param>"); }

template <class Write>
void KXRParameterized::WriteParam(const char* name, Write&& write) {
    // If the text is 40 long and write throws when it has grown to 70, mark cuts it back to 40 and
    // the exception goes on. Keep comes last, so a parameter is either complete or gone.
    TextMark mark(text_);
    OpenParam(text_, name);
    write(text_);
    CloseParam(text_);
    mark.Keep();
}

void KXRParameterized::AddParam(const char* name, int value) {
    WriteParam(name, [&](CStr& out) { KXRSerializer(out).Value(value); });
}

void KXRParameterized::AddParam(const char* name, int64_t value) {
    WriteParam(name, [&](CStr& out) { KXRSerializer(out).Value(value); });
}

void KXRParameterized::AddParam(const char* name, bool value) {
    WriteParam(name, [&](CStr& out) { KXRSerializer(out).Value(value); });
}

void KXRParameterized::AddParam(const char* name, double value) {
    // The %f form keeps six digits after the point, so 0.12345678 is sent as 0.123457.
    WriteParam(name, [&](CStr& out) { out.AppendFormat("<double>%f</double>", value); });
}

void KXRParameterized::AddParam(const char* name, const char* text) {
    if (!text) KD_THROW_MSG(xNotSupported, "AddParam: NULL string parameter");
    WriteParam(name, [&](CStr& out) { KXRSerializer(out).Value(text); });
}

void KXRParameterized::AddParamRaw(const char* name, const char* xml) {
    if (!xml) KD_THROW_MSG(xNotSupported, "AddParam: NULL string parameter");
    // The text goes in as it is, so the caller supplies the whole content of the value element,
    // type tag included.
    WriteParam(name, [&](CStr& out) { out.AddString(xml); });
}

// The value, struct and object forms: the object writes itself inside the frame.
template <class Object>
void KXRParameterized::WriteObjectParam(const char* name, const Object* object) {
    if (!object) KD_THROW_MSG(xNotSupported, "AddParam: NULL object parameter");
    WriteParam(name, [&](CStr& out) { object->SerializeTo(out); });
}

void KXRParameterized::AddParam(const char* name, const KXRValue* value) { WriteObjectParam(name, value); }
void KXRParameterized::AddParam(const char* name, const KXRStruct* value) { WriteObjectParam(name, value); }
void KXRParameterized::AddParam(const char* name, const KXRDirectlySerializable* object) {
    WriteObjectParam(name, object);
}
void KXRParameterized::AddParam(const char* name, const KXRSerializable* object) { WriteObjectParam(name, object); }

void KXRParameterized::SetXmlParamSource(KXMLElement* params) {
    // Cleared first, so a refused element does not leave the previous source in use.
    paramSource_ = nullptr;
    if (!params || params->name != "params") KD_THROW_MSG(xXMLParseFailed, "Expected params element.");
    // Just the pointer is kept; the element must live as long as parameters are read.
    paramSource_ = params;
}

KXMLElement* KXRParameterized::GetElementForParamByName(const char* name) const {
    // Reading without a source is an error, whereas ContainsParam answers false.
    if (!paramSource_) KD_THROW_MSG(xAssertFailed, "xmlParamSource has not been set");
    const char* wanted = name ? name : "";
    for (KXMLElement* c = paramSource_->GetFirstChild(); c; c = c->GetNextSibling()) {
        // The first param with the name wins. A param without a name attribute counts as one with
        // an empty name.
        if (strcmp(c->GetAttributeValue("name", ""), wanted) != 0) continue;
        KXMLElement* value = kxr::Child(c, "value");
        if (!value) KD_THROW_MSG(xXMLParseFailed, "Value child not found in param");
        return value;
    }
    KD_THROW(xXMLParseFailed, "Element with name=%s not found", wanted);
}

bool KXRParameterized::GetBoolParam(const char* name) const {
    // A missing param throws here and in the getters below, and no default is given; test optional
    // ones with ContainsParam first.
    return KXRValue::BoolFromValueXml(GetElementForParamByName(name));
}
int KXRParameterized::GetIntParam(const char* name) const {
    return KXRValue::IntFromValueXml(GetElementForParamByName(name));
}
int64_t KXRParameterized::GetInt64Param(const char* name) const {
    return KXRValue::Int64FromValueXml(GetElementForParamByName(name));
}
double KXRParameterized::GetDoubleParam(const char* name) const {
    return KXRValue::DoubleFromValueXml(GetElementForParamByName(name));
}
CStr KXRParameterized::GetStringParam(const char* name) const {
    return KXRValue::StringFromValueXml(GetElementForParamByName(name));
}
std::unique_ptr<KXRValue> KXRParameterized::GetValueParam(const char* name) const {
    return KXRValue::Deserialize(GetElementForParamByName(name));
}

void KXRParameterized::GetObjectParam(const char* name, KXRDirectlySerializable* object) const {
    if (!object) KD_THROW_MSG(xAssertFailed, "NULL != object");
    object->DeserializeFrom(GetElementForParamByName(name));
}

KXRSerializable* KXRParameterized::GetObjectParam(const char* name, KXRSerializable* object) const {
    if (!object) KD_THROW_MSG(xAssertFailed, "NULL != object");
    object->DeserializeFrom(GetElementForParamByName(name));
    return object;
}

bool KXRParameterized::ContainsParam(const char* name) const {
    if (!paramSource_) return false;
    const char* wanted = name ? name : "";
    for (KXMLElement* c = paramSource_->GetFirstChild(); c; c = c->GetNextSibling()) {
        if (strcmp(c->GetAttributeValue("name", ""), wanted) != 0) continue;
        // A param without a value throws even here, so a true answer means that
        // GetElementForParamByName finds a value too.
        if (!kxr::Child(c, "value")) KD_THROW_MSG(xXMLParseFailed, "Value child not found in param");
        return true;
    }
    return false;
}

void KXRParameterized::DeserializeParameters(const KXMLElement* params) {
    // Values from an earlier call go first, so a null params leaves the list empty.
    positional_.Clear(true);
    if (!params) return;
    // release() passes each value on to positional_, in document order and whatever the param
    // names are.
    for (const KXMLElement* c = params->GetFirstChild(); c; c = c->GetNextSibling())
        positional_.Append(KXRValue::Deserialize(c).release());
}
