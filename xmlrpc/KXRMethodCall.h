#pragma once
// KXRMethodCall: one call document,
//   <?xml version="1.0"?><methodCall><methodName>NAME</methodName><params>..</params></methodCall>
// built with named parameters, or parsed from a received text.
//
// Ownership, thread safety: as KXRParameterized. Failures (KDException): 10
// "xXMLParseFailed" for text that does not parse or lacks "methodCall" or
// "methodName".

#include <memory>

#include "xmlrpc/KXRParameterized.h"

class KXRMethodCall : public KXRParameterized {
public:
    KXRMethodCall() = default;
    explicit KXRMethodCall(const char* methodName) { SetMethodName(methodName); }

    // Stores the name and starts the document anew (the name inserted unchanged).
    void SetMethodName(const char* methodName);
    const CStr& GetMethodName() const { return methodName_; }

    void EndParams() override;  // "</params>" once, then "</methodCall>"

    // A new call holding the method name and the positional values of "params";
    // its text stays empty.
    static std::unique_ptr<KXRMethodCall> Deserialize(const char* text);

private:
    CStr methodName_;  // the method called
};
