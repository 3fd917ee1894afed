#pragma once

#include <memory>

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"

// Builds a settings record of type T from an XML text whose root element holds
// T's own element (the root's name does not matter). A text that does not parse
// throws code 10 "xXMLParseFailed" with "Unable to parse <what>: <parser error>".
// The caller owns the result.
template <class T>
T* CreateConfigFromText(const char* text, const char* key, int flags, const char* what) {
    KXMLDoc document;
    if (document.ParseDocument(text, false) != 1) {
        KD_THROW(xXMLParseFailed, "Unable to parse %s: %s", what, document.GetErrorString().GetString());
    }
    auto record = std::make_unique<T>();
    record->LoadFromXML(document.GetRootElement(), key, flags);
    return record.release();
}
