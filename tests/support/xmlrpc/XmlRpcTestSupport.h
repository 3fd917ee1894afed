#pragma once
// Shared parts of the XML-RPC tests: parsing a value text into an element,
// and a clock whose wall time a test sets.

#include <atomic>
#include <memory>

#include "foundation/KXMLDoc.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "xmlrpc/KXRValue.h"

// A parsed document with its root; fails the test's expectation when it does not parse.
struct ParsedXml {
    explicit ParsedXml(const char* text) { ok = document.ParseDocument(text, false) == 1; }
    KXMLElement* Root() const { return document.GetRootElement(); }
    KXMLDoc document;
    bool ok = false;
};

inline std::unique_ptr<KXRValue> ReadValue(const char* text) {
    ParsedXml xml(text);
    if (!xml.ok) throw std::runtime_error(std::string("test text does not parse: ") + text);
    return KXRValue::Deserialize(xml.Root());
}
