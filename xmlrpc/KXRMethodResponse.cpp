/*
 * Builds a response text, either parameters or a fault, and reads a received one back. For a
 * fault, ExceptionToXML flattens an exception chain into a document, and SetFault replaces the
 * text built so far and sets the flags that stop later parameter tags. Deserialize keeps a
 * received fault as code and string, or points paramSource_ at the params so that the inherited
 * getters work.
 */
#include "xmlrpc/KXRMethodResponse.h"

#include <cstring>

#include "foundation/KRedact.h"
#include "foundation/KXMLEscape.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRText.h"
#include "xmlrpc/KXRValue.h"

KXRMethodResponse::KXRMethodResponse() { kxr::Lit(text_, "<?xml version=\"1.0\"?><methodResponse>"); }

void KXRMethodResponse::EndParams() {
    // Tested here as well as in the base, because the base just returns and the closing tag below
    // would still be added.
    if (paramsEnded_) return;
    KXRParameterized::EndParams();
    kxr::Lit(text_, "</methodResponse>");
}

void KXRMethodResponse::SetFault(int code, const char* text) {
    faultCode_ = code;
    faultString_ = text;
    CStr document;
    kxr::Lit(document,
             "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value><int>");
    document.AddInt(code);
    kxr::Lit(document, "</int></value></member><member><name>faultString</name><value><string>");
    // The fault string is often an XML document itself, so it goes in through AppendXMLValue; raw
    // tags would become part of this document.
    AppendXMLValue(document, faultString_.GetString(), faultString_.GetLength());
    kxr::Lit(document, "</string></value></member></struct></value></fault></methodResponse>");
    text_ = std::move(document);
    paramsStarted_ = true;
    paramsEnded_ = true;
}

void KXRMethodResponse::SetFault(const KDException* exception) { SetFault(1, ExceptionToXML(exception)); }

namespace {

// Writes name unchanged, so callers pass fixed names. A null value gives an empty attribute.
void StringParam(CStr& out, const char* name, const char* value) {
    kxr::Lit(out, "<param type=\"string\" name=\"");
    out += name;
    kxr::Lit(out, "\" value=\"");
    if (value) AppendXMLValue(out, value, strlen(value));
    kxr::Lit(out, "\" />");
}

void IntParam(CStr& out, const char* type, const char* name, int64_t value) {
    out.AppendFormat("<param type=\"%s\" name=\"%s\" value=\"%ld\" />", type, name, static_cast<long>(value));
}

void Frame(CStr& out, const _KDStack& frame) {
    kxr::Lit(out, "<frame file=\"");
    AppendXMLValue(out, frame.file.GetString(), frame.file.GetLength());
    kxr::Lit(out, "\" line=\"");
    out.AddInt(frame.line);
    kxr::Lit(out, "\" function=\"");
    AppendXMLValue(out, frame.function.GetString(), frame.function.GetLength());
    kxr::Lit(out, "\" />");
}

}  // namespace

// Written without recursion: the nested documents open in chain order and
// close together at the end. Headers and bodies of failed HTTP requests may
// carry credentials, so they are masked before they leave the process.
CStr KXRMethodResponse::ExceptionToXML(const KDException* exception) {
    CStr out;
    int depth = 0;
    for (const KDException* e = exception; e; e = e->inner.get()) {
        if (e != exception) kxr::Lit(out, "<nestedException>");
        kxr::Lit(out, "<exception><params>");
        // ReadParams in KXRException.cpp matches these names and checks these types, so a change
        // here needs the same change there.
        IntParam(out, "int", "code", e->code);
        StringParam(out, "codeString", e->name);
        StringParam(out, "errorDetails", e->message);
        IntParam(out, "int", "exceptionActivityID", e->activityID);
        IntParam(out, "long", "exceptionTime", static_cast<int64_t>(e->time));
        IntParam(out, "int", "resultCode", e->httpStatus);
        StringParam(out, "headers", RedactSecrets(e->httpHeaders));
        StringParam(out, "body", RedactSecrets(e->httpBody));
        StringParam(out, "serverCode", e->serverCode);
        StringParam(out, "serverMessage", e->serverMessage);
        StringParam(out, "serverTime", e->serverTime);
        kxr::Lit(out, "</params><stackFrames>");
        // The origin comes first; ReadFrames in KXRException.cpp relies on that when it takes the
        // first frame as the origin.
        for (const _KDStack* frame = &e->origin; frame; frame = frame->next.get()) Frame(out, *frame);
        kxr::Lit(out, "</stackFrames>");
        ++depth;
    }
    // Each level closes its exception, and each but the outermost also the nestedException around
    // it. A depth of 2 closes exception, nestedException, exception; a null exception gives depth
    // 0 and an empty text.
    for (int level = depth; level > 0; --level) {
        kxr::Lit(out, "</exception>");
        if (level > 1) kxr::Lit(out, "</nestedException>");
    }
    return out;
}

void KXRMethodResponse::Deserialize(const char* text) {
    // Dropped before parsing, because it may point into the tree that the new document replaces.
    paramSource_ = nullptr;
    isFault_ = false;
    if (!document_.ParseDocument(text, text ? strlen(text) : 0, false))
        KD_THROW_MSG(xXMLParseFailed, document_.GetErrorString().GetString());
    KXMLElement* root = document_.GetRootElement();
    if (!root || !kxr::NameIs(root, "methodResponse")) KD_THROW_MSG(xXMLParseFailed, "");
    if (const KXMLElement* fault = kxr::Child(root, "fault")) {
        std::unique_ptr<KXRValue> value = KXRValue::Deserialize(fault);
        const KXRStruct* members = value->GetType() == xrvStruct ? value->GetStruct() : nullptr;
        const KXRStructMember* code = members ? members->Lookup("faultCode") : nullptr;
        const KXRStructMember* string = members ? members->Lookup("faultString") : nullptr;
        if (!code || code->Value()->GetType() != xrvInt || !string || string->Value()->GetType() != xrvString)
            KD_THROW_MSG(xXMLParseFailed, "Fault is not a struct of an int faultCode and a string faultString");
        // Set only after both members have passed the type check, so a malformed fault throws with
        // the flag still false.
        isFault_ = true;
        faultCode_ = code->Value()->GetInt();
        faultString_ = string->Value()->GetString();
        // A fault leaves paramSource_ null, so ContainsParam answers false and the typed getters
        // throw.
        return;
    }
    if (KXMLElement* params = kxr::Child(root, "params")) SetXmlParamSource(params);
}
