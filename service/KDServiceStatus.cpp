/*
 * Builds the paths of the service's status and lock files, and writes and reads the small XML
 * status document. Both paths take their directory from the run mode. FormatServiceStatus and
 * ParseServiceStatusFile share the element names "code", "text" and "port", so a change to one
 * needs the same change in the other.
 */
#include "service/KDServiceStatus.h"

#include <sys/stat.h>

#include <cstdlib>

#include "foundation/FileSystemCalls.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"
#include "foundation/KelvorPortWellKnownDirs.h"

namespace {

CStr StatusDirectory(int mode) {
    return mode == 1 ? GetDefaultSystemDataDirectoryUTF8() : GetApplicationDirectoryUTF8();
}

}  // namespace

CStr ServiceStatusFilePath(int mode) {
    CStr path = StatusDirectory(mode);
    path += ServiceStatusFileSuffix;
    return path;
}

CStr ServiceLockFilePath(int mode) {
    CStr path = StatusDirectory(mode);
    path += ServiceLockFileSuffix;
    return path;
}

CStr FormatServiceStatus(ServiceStatusCode code, const char* text, int port) {
    CStr out = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n";
    out += CStr::FormatStatic("\t<code>%d</code>\n", int(code));
    out += "\t<text>";
    // Encoded so that a text such as "a<b" cannot break the markup; null is written as an empty
    // element.
    out += XMLEncode(text ? text : "");
    out += "</text>\n";
    out += CStr::FormatStatic("\t<port>%d</port>\n", port);
    out += "</serviceStatus>\n";
    return out;
}

bool ParseServiceStatusFile(const char* path, int64_t& modifiedTime, ServiceStatusCode& code, CStr& text, int& port) {
    KXMLDoc doc;
    if (!doc.LoadFromFile(path)) return false;
    KXMLElement* root = doc.GetRootElement();
    if (!root) return false;
    KXMLElement* codeElement = root->GetChildByName("code");
    KXMLElement* textElement = root->GetChildByName("text");
    KXMLElement* portElement = root->GetChildByName("port");
    // The outputs are assigned only after this check, so a false return leaves the caller's
    // variables as they were.
    if (!codeElement || !textElement || !portElement) return false;
    struct stat info {};
    // A file that disappears after it was loaded gives time 0, and the other outputs are still
    // filled.
    modifiedTime = FileSystemCalls::Current().Stat(path, &info) == 0 ? int64_t(info.st_mtime) : 0;
    // strtol returns 0 when there is no number, so a code of "abc" reads as sscNone.
    code = ServiceStatusCode(std::strtol(codeElement->GetData(), nullptr, 10));
    text = textElement->GetData();
    port = int(std::strtol(portElement->GetData(), nullptr, 10));
    return true;
}
