// The KDException of a failed HTTP exchange: the answer's status, headers and
// body, and the error code, message and time the server wrote into its XML
// error document.
#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"

namespace {

// The element's text when it exists and has text, else empty.
CStr TextAt(const KXMLDoc& document, const char* path) {
    KXMLElement* element = document.GetElementByPath(path);
    return element ? CStr(element->GetData()) : CStr();
}

}  // namespace

KDException::KDException(KDExceptionCode c, const char* file, int line, const char* function, const char* codeName,
                         const char* text, int status, const char* headers, const char* body) {
    httpHeaders = headers;
    httpBody = body;
    if (body && *body) {
        // The body comes from the network: the document's size and depth limits apply.
        KXMLDoc document;
        if (document.ParseDocument(body, false)) {
            serverCode = TextAt(document, "Error\\Code");
            serverMessage = TextAt(document, "Error\\Message");
            serverTime = TextAt(document, "Error\\ServerTime");
        }
        if (serverCode.IsEmpty() && serverMessage.IsEmpty() && serverTime.IsEmpty()) {
            if (KXMLElement* title = document.GetElementByPath("html\\title")) {
                serverMessage = title->GetData();
                serverCode.Format("%d", status);
            }
        }
    }
    message = text;
    message.AppendFormat(" (%d)", status);
    if (serverCode.NotEmpty()) message.AppendFormat(" Error Code: %s", serverCode);
    Init(c, file, line, function, codeName, nullptr, false, status);
}
