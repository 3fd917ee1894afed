// The "foundFile" XML form of KFoundFile, used by the log listing of the management methods.
#include <cstdlib>
#include <cstring>

#include "foundation/KFoundFile.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"

namespace {

constexpr unsigned kMaxLoadedName = 1023;

// The value goes between single quotes exactly as given, so text must be escaped beforehand, as
// SaveToXML does for the name. The trailing space separates this attribute from the next one.
void AddAttribute(CStr& out, const char* name, const char* value) {
    out += name;
    out += "='";
    out += value;
    out += "' ";
}

void AddInt64(CStr& out, const char* name, int64_t value) {
    out += name;
    out += "='";
    out.AddInt64(value);
    out += "' ";
}

void AddUInt(CStr& out, const char* name, unsigned value) {
    out += name;
    out += "='";
    out.AddUInt(value);
    out += "' ";
}

// A time as the signed 32-bit number the form carries.
int64_t AsInt32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

const char* Value(const KXMLElement* element, const char* name, const char* fallback) {
    return element->GetAttributeValue(name, fallback);
}

// Parsing is decimal and stops at the first character that does not fit: "12ab" gives 12, and text
// without leading digits gives 0.
int64_t Int64Of(const KXMLElement* element, const char* name) {
    return std::strtoll(Value(element, name, "0"), nullptr, 10);
}

unsigned OwnerOf(const KXMLElement* element, const char* name) {
    // The null fallback keeps a missing attribute apart from a stored "0", which is a valid owner.
    const char* text = Value(element, name, nullptr);
    // Base 0 takes the radix from the prefix, so "0x10" reads as 16 and "010" as 8. The plain
    // decimal form that SaveToXML writes reads back unchanged, including 4294967295 for kNoOwner.
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : KFoundFile::kNoOwner;
}

}  // namespace

void KFoundFile::SaveToXML(CStr& out) const {
    out += "<foundFile ";
    AddAttribute(out, "fileName", XMLEncode(fileName));
    AddInt64(out, "fileAttributes", fileAttributes);
    AddInt64(out, "fileSize", fileSize);
    AddInt64(out, "deviceID", deviceID);
    AddInt64(out, "deviceFileID", deviceFileID);
    // Times keep only their low 32 bits, read as signed: 4294967295 is written as -1. LoadFromXML
    // narrows the same way, so a saved time loads as the value in the text.
    AddInt64(out, "modifiedTime", AsInt32(modifiedTime));
    AddInt64(out, "createTime", AsInt32(createTime));
    AddInt64(out, "lastAccessTime", AsInt32(lastAccessTime));
    AddUInt(out, "uid", uid);
    AddUInt(out, "gid", gid);
    AddInt64(out, "nLinks", nLinks);
    out += "/>";
}

void KFoundFile::LoadFromXML(const KXMLElement* element) {
    // A null element leaves the record as it was; nothing is reset to defaults.
    if (!element) return;
    const char* name = Value(element, "fileName", "");
    const size_t length = strnlen(name, kMaxLoadedName);
    std::memcpy(fileName, name, length);
    fileName[length] = 0;
    fileAttributes = Int64Of(element, "fileAttributes");
    fileSize = Int64Of(element, "fileSize");
    deviceID = Int64Of(element, "deviceID");
    deviceFileID = Int64Of(element, "deviceFileID");
    modifiedTime = AsInt32(Int64Of(element, "modifiedTime"));
    createTime = AsInt32(Int64Of(element, "createTime"));
    lastAccessTime = AsInt32(Int64Of(element, "lastAccessTime"));
    uid = OwnerOf(element, "uid");
    gid = OwnerOf(element, "gid");
    nLinks = static_cast<int>(AsInt32(Int64Of(element, "nLinks")));
}
