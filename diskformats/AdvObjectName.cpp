#include "diskformats/AdvObjectName.h"

#include <charconv>
#include <cstring>

#include "diskformats/AdvAttributes.h"
#include "diskformats/AdvMarker.h"
#include "diskformats/AdvNameCipher.h"
#include "foundation/KDException.h"

namespace {

// Fields a name can hold; further ones are ignored.
constexpr int kMaxFields = 7;

struct Field {
    char* text;     // NUL-terminated inside the work buffer
    size_t length;  // 0: absent
};

[[noreturn]] void ThrowInvalid(const char* objectName) {
    KD_THROW(xInvalidFilename, "Invalid object name: %s", objectName);
}

// The whole field as a decimal of type T (an optional '-', then digits).
template <class T>
bool ReadDecimal(const Field& field, T& value) {
    if (field.length == 0) return false;
    const auto [end, error] = std::from_chars(field.text, field.text + field.length, value);
    return error == std::errc() && end == field.text + field.length;
}

}  // namespace

int ParseAdvObjectName(const char* objectName, AdvNameWorkBuffer& work, AdvObjectName& out) {
    const size_t length = strnlen(objectName, kMaxAdvObjectName + 1);
    if (length > kMaxAdvObjectName) KD_THROW(xInvalidFilename, "Object name too long: %s", objectName);
    memcpy(work, objectName, length + 1);
    out = AdvObjectName{};
    out.name = work + length;  // an empty text until a name field is found

    if (length == 5 && memcmp(work, kRootPointerName, 5) == 0) {
        out.parentMarker = kRootMarker;
        out.marker = kRootMarker;
        out.isDirectory = true;
        return 0;
    }

    Field fields[kMaxFields] = {};
    char* p = work;
    char* const end = work + length;
    for (int n = 0; n < kMaxFields; ++n) {
        char* slash = static_cast<char*>(memchr(p, '/', size_t(end - p)));
        char* fieldEnd = slash != nullptr ? slash : end;
        *fieldEnd = 0;
        fields[n] = {p, size_t(fieldEnd - p)};
        if (slash == nullptr) break;
        p = slash + 1;
    }
    if (fields[0].length == 0 || fields[1].length == 0) ThrowInvalid(objectName);
    out.parentMarker = fields[0].text;
    out.marker = fields[1].text;

    if (strcmp(fields[0].text, kContentFolder) == 0) {
        if (!ReadDecimal(fields[2], out.number)) ThrowInvalid(objectName);
        return 1;
    }

    if (fields[2].length == 0) ThrowInvalid(objectName);
    out.isDirectory = strcmp(fields[2].text, "dir") == 0;
    if (fields[3].length != 0) out.name = fields[3].text;
    int attributeField = 4;
    if (!out.isDirectory) {
        if (!ReadDecimal(fields[4], out.size) || !ReadDecimal(fields[5], out.number)) ThrowInvalid(objectName);
        attributeField = 6;
    }
    if (fields[attributeField].length != 0) {
        out.attributes = fields[attributeField].text;
        out.attributesLength = fields[attributeField].length;
    }
    return 0;
}

CStr GetObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory, int64_t size,
                   int32_t blockSize, const CStr& attributes, const AdvNameCipher* cipher) {
    if (name == nullptr) name = "";
    const auto badMarker = [](const char* m) { return m == nullptr || m[0] == 0 || strchr(m, '/') != nullptr; };
    if (badMarker(marker) || badMarker(parentMarker) || strcmp(parentMarker, kContentFolder) == 0 ||
        strchr(name, '/') != nullptr)
        KD_THROW(xInvalidFilename, "Invalid object name: %s/%s/%s", parentMarker, marker, name);
    const CStr encoded = EncodeAttributes(attributes);
    if (!IsWellFormedAttributeText(attributes.GetString(), attributes.GetLength()))
        KD_THROW(xInvalidFilename, "Invalid attribute string: %s", encoded);

    CStr out(static_cast<unsigned>(kMaxAdvObjectName + 1));
    out += parentMarker;
    out += '/';
    out += marker;
    out += isDirectory ? "/dir/" : "/file/";
    if (cipher != nullptr)
        out += cipher->EncryptFilename(name, strlen(name), marker);
    else
        out += name;
    if (!isDirectory) {
        out += '/';
        out.AddInt64(size);
        out += '/';
        out.AddInt(blockSize);
    }
    if (encoded.NotEmpty()) {
        out += '/';
        out += encoded;
    }
    // A longer pointer would be written but never listed.
    if (out.GetLength() > kMaxAdvObjectName) KD_THROW(xInvalidFilename, "Object name too long: %s", out);
    return out;
}

CStr GetObjectNameForFile(const char* marker, int n) {
    if (marker == nullptr) KD_THROW_MSG(xInvalidMarker, "Null marker in GetObjectNameForFile");
    CStr out;
    out += kContentFolder;
    out += '/';
    out += marker;
    out += '/';
    out.AddInt(n);
    return out;
}
