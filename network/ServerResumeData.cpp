/*
 * Reads a server's "resumeinfo" document into a ServerResumeData, taking encryption type, salt,
 * resume offset and current hash from the root's direct children.
 */
#include "network/ServerResumeData.h"

#include <cstdlib>

#include "foundation/KXMLDoc.h"

namespace {

// A decimal offset that is not negative; false for anything else.
bool ReadOffset(const char* text, int64_t& offset) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || v < 0) return false;
    offset = v;
    return true;
}

}  // namespace

// False means a null or foreign document or a bad offset. In the last case, fields read earlier
// keep their new values.
bool ServerResumeData::UpdateFromServerXML(KXMLDoc* doc) {
    KXMLElement* root = doc ? doc->GetRootElement() : nullptr;
    if (root == nullptr || root->name != "resumeinfo") return false;
    for (KXMLElement* child = root->GetFirstChild(); child; child = child->GetNextSibling()) {
        const char* text = child->GetData();
        // An empty element leaves its field as it was.
        if (text[0] == '\0') continue;
        if (child->name == "crypttype")
            cryptData.cryptType = text;
        else if (child->name == "cryptsalt")
            cryptData.cryptSalt = text;
        else if (child->name == "resumeoffset" && !ReadOffset(text, resumeOffset))
            return false;
        else if (child->name == "currenthash")
            currentHash = text;
    }
    return true;
}
