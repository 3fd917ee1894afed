/*
 * Builds the text of a call, with SetMethodName writing the head, the inherited AddParam forms the
 * middle and EndParams the tail, and lets Deserialize read a received text back into a name and
 * positional values.
 */
#include "xmlrpc/KXRMethodCall.h"

#include <cstring>

#include "foundation/KDException.h"
#include "xmlrpc/KXRText.h"

void KXRMethodCall::SetMethodName(const char* methodName) {
    methodName_ = methodName;
    text_.Empty();
    kxr::Lit(text_, "<?xml version=\"1.0\"?><methodCall><methodName>");
    text_.AddString(methodName_);
    kxr::Lit(text_, "</methodName>");
    StartParams();
}

void KXRMethodCall::EndParams() {
    // Tested before the base sets the flag; a second call would otherwise append another closing
    // methodCall tag.
    if (paramsEnded_) return;
    KXRParameterized::EndParams();
    kxr::Lit(text_, "</methodCall>");
}

std::unique_ptr<KXRMethodCall> KXRMethodCall::Deserialize(const char* text) {
    auto call = std::make_unique<KXRMethodCall>();
    KXMLDoc& document = call->document_;
    if (!document.ParseDocument(text, text ? strlen(text) : 0, false))
        KD_THROW_MSG(xXMLParseFailed, document.GetErrorString().GetString());
    const KXMLElement* root = document.GetRootElement();
    if (!root || !kxr::NameIs(root, "methodCall")) KD_THROW_MSG(xXMLParseFailed, "");
    const KXMLElement* name = kxr::Child(root, "methodName");
    if (!name) KD_THROW_MSG(xXMLParseFailed, "");
    call->methodName_ = name->GetData();
    // A call without params is accepted here and has no positional values, whereas
    // KXRDispatcher::HandleRequest refuses it.
    if (const KXMLElement* params = kxr::Child(root, "params")) call->DeserializeParameters(params);
    return call;
}
