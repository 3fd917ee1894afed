#pragma once
// KXRMethodResponse: one response document, parameters or a fault.
//   <?xml version="1.0"?><methodResponse><params>..</params></methodResponse>
// A fault replaces the whole document; its string is, for every fault this
// system sends, the exception document of ExceptionToXML:
//   <exception><params>(eleven typed params)</params><stackFrames>(frames)
//   </stackFrames>[<nestedException>(inner document)</nestedException>]</exception>
// Secrets in the headers and body of failed HTTP requests are masked
// (RedactSecrets) before they reach a fault.
//
// Ownership, thread safety: as KXRParameterized. Failures (KDException): 10
// "xXMLParseFailed" for a received text that does not parse, lacks
// "methodResponse", or holds a fault that is not a struct of an int
// "faultCode" and a string "faultString".

#include "foundation/KDException.h"
#include "xmlrpc/KXRParameterized.h"

class KXRMethodResponse : public KXRParameterized {
public:
    KXRMethodResponse();

    void EndParams() override;  // nothing after a fault; else "</params></methodResponse>"

    // Replaces the document with the fault document; later StartParams and
    // EndParams add nothing. Does not set the is-fault flag.
    void SetFault(int code, const char* text);
    void SetFault(const KDException* exception);  // SetFault(1, ExceptionToXML(exception))

    static CStr ExceptionToXML(const KDException* exception);

    // Parses a received response into this object.
    void Deserialize(const char* text);

    bool IsFault() const { return isFault_; }
    int GetFaultCode() const { return faultCode_; }
    const CStr& GetFaultString() const { return faultString_; }

private:
    bool isFault_ = false;  // a received response was a fault
    int faultCode_ = 0;     // its code (or the code set with SetFault)
    CStr faultString_;      // its string (or the text set with SetFault)
};
