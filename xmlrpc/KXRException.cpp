/*
 * Turns an exception document back into a chain of KDException objects. The constructors clear the
 * object and hand an element to PopulateFromXML, which calls ReadLevel once per nesting level.
 * ReadLevel reads the params, then the stack frames, and answers the next inner element. The form
 * read is the one KXRMethodResponse::ExceptionToXML writes, so the parameter names and types in
 * the two must agree.
 */
#include "xmlrpc/KXRException.h"

#include <cstring>

#include "foundation/KXMLDoc.h"
#include "xmlrpc/KXRText.h"

namespace {

// Missing attributes read as the empty text; names compared exactly.
const char* Attribute(const KXMLElement* element, const char* name) {
    for (KXMLAttribute* a = element->attributeList.GetFirst(); a; a = a->next[0])
        if (strcmp(a->name, name) == 0) return a->value;
    // Answering text and not null lets callers compare without a check; a param without a type
    // thus fails RequireType.
    return "";
}

void RequireType(const KXMLElement* param, const char* type) {
    if (strcmp(Attribute(param, "type"), type) != 0) KD_THROW_MSG(xXMLParseFailed, "");
}

// A param with an unknown name is skipped, and a field whose param is missing keeps its value.
// When a name comes twice, the later one wins.
void ReadParams(KDException& e, const KXMLElement* params) {
    for (const KXMLElement* p = params->GetFirstChild(); p; p = p->GetNextSibling()) {
        const char* name = Attribute(p, "name");
        const char* value = Attribute(p, "value");
        if (strcmp(name, "code") == 0) {
            RequireType(p, "int");
            e.code = static_cast<KDExceptionCode>(kxr::ParseInt(value));
        } else if (strcmp(name, "exceptionActivityID") == 0) {
            RequireType(p, "int");
            e.activityID = kxr::ParseInt(value);
        } else if (strcmp(name, "resultCode") == 0) {
            RequireType(p, "int");
            e.httpStatus = kxr::ParseInt(value);
        } else if (strcmp(name, "exceptionTime") == 0) {
            RequireType(p, "long");
            e.time = static_cast<time_t>(kxr::ParseInt64(value));
        } else {
            // Maps each remaining name to the member it fills; a new text field needs a row here
            // and a matching param in ExceptionToXML.
            static const struct {
                const char* name;
                CStr KDException::*field;
            } strings[] = {{"codeString", &KDException::name},       {"errorDetails", &KDException::message},
                           {"headers", &KDException::httpHeaders},   {"body", &KDException::httpBody},
                           {"serverCode", &KDException::serverCode}, {"serverMessage", &KDException::serverMessage},
                           {"serverTime", &KDException::serverTime}};
            for (const auto& s : strings) {
                if (strcmp(name, s.name) != 0) continue;
                RequireType(p, "string");
                e.*s.field = value;
                break;
            }
        }
    }
}

void ReadFrames(KDException& e, const KXMLElement* frames) {
    const KXMLElement* f = frames->GetFirstChild();
    if (!f) return;
    // The first frame is the origin, the rest are added in document order. With three frames,
    // origin takes the first and AddStackTrace runs twice.
    e.origin.file = Attribute(f, "file");
    e.origin.line = kxr::ParseInt(Attribute(f, "line"));
    e.origin.function = Attribute(f, "function");
    for (f = f->GetNextSibling(); f; f = f->GetNextSibling())
        e.AddStackTrace(Attribute(f, "file"), kxr::ParseInt(Attribute(f, "line")), Attribute(f, "function"));
}

// Fills one level; answers the next level's "exception" element, or null.
const KXMLElement* ReadLevel(KDException& e, const KXMLElement* element) {
    if (!element) KD_THROW_MSG(xAssertFailed, "NULL != element");
    const KXMLElement* params = kxr::Child(element, "params");
    if (!params) KD_THROW_MSG(xXMLParseFailed, "");
    ReadParams(e, params);
    const KXMLElement* frames = kxr::Child(element, "stackFrames");
    if (!frames) KD_THROW_MSG(xXMLParseFailed, "");
    ReadFrames(e, frames);
    const KXMLElement* nested = kxr::Child(element, "nestedException");
    // A level without nestedException is the innermost and ends the loop in PopulateFromXML; a
    // nestedException with nothing in it is an error.
    if (!nested) return nullptr;
    const KXMLElement* inner = kxr::Child(nested, "exception");
    if (!inner) KD_THROW_MSG(xXMLParseFailed, "nestedException without exception");
    return inner;
}

}  // namespace

KXRException::KXRException(const char* text) {
    Clear();
    if (!text || !*text) return;
    KXMLDoc document;
    if (!document.ParseDocument(text, strlen(text), false) || !document.GetRootElement())
        KD_THROW(xXMLParseFailed, "Error parsing faultString: %s", document.GetErrorString());
    PopulateFromXML(document.GetRootElement());
}

KXRException::KXRException(const KXMLElement* element) {
    Clear();
    PopulateFromXML(element);
}

void KXRException::Clear() {
    code = static_cast<KDExceptionCode>(0);
    time = 0;
}

// Level by level without recursion: each inner exception is filled in place
// before it is attached to its outer one.
void KXRException::PopulateFromXML(const KXMLElement* element) {
    const KXMLElement* next = ReadLevel(*this, element);
    KDException* outer = this;
    while (next) {
        auto inner = std::make_unique<KDException>();
        // Set to zero as in Clear, so a missing param does not leave what the KDException
        // constructor put there.
        inner->code = static_cast<KDExceptionCode>(0);
        inner->time = 0;
        next = ReadLevel(*inner, next);
        // Attached only after it has been read: if ReadLevel throws, the half-filled object is
        // released and the outer levels keep what they have.
        outer->inner = std::move(inner);
        outer = outer->inner.get();
    }
}
