#pragma once
// KXRException: a KDException rebuilt from the exception document a remote
// side sent as its fault string, with the same codes, names, messages, HTTP
// fields and stack frames at every nesting level.
//
// Failures (KDException code 10 "xXMLParseFailed"): text that does not parse
// ("Error parsing faultString: %s"), a missing "params" or "stackFrames", a
// param of the wrong type, a "nestedException" without an "exception" child.

#include "foundation/KDException.h"

class KXMLElement;

class KXRException : public KDException {
public:
    // A null or empty text gives an exception with every field empty.
    explicit KXRException(const char* text);
    explicit KXRException(const KXMLElement* element);

    // Fills this exception from an "exception" element (nested ones included).
    void PopulateFromXML(const KXMLElement* element);

private:
    void Clear();
};
