#include "diskformats/AdvObjectName.h"

#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "diskformats/AdvAttributes.h"
#include "diskformats/AdvByteScan.h"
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

template <size_t N>
bool Is(const Field& field, const char (&text)[N]) {
    return field.length == N - 1 && memcmp(field.text, text, N - 1) == 0;
}

// Copies the name into work with every '/' replaced by NUL, noting the
// first kMaxFields fields (an empty one has length 0).
void SplitFields(const char* name, size_t length, char* work, Field (&fields)[kMaxFields]) {
    int count = 0;
    size_t start = 0;
    const auto endField = [&](size_t slash) {
        if (count < kMaxFields) fields[count++] = {work + start, slash - start};
        start = slash + 1;
    };
    size_t i = 0;
#if defined(__SSE2__)
    if (length >= 16) {
        // One 16-byte block copied with its slashes cleared; bit n of the
        // result marks a slash at at + n.
        const __m128i slash = _mm_set1_epi8('/');
        const auto block = [&](size_t at) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + at));
            const __m128i found = _mm_cmpeq_epi8(bytes, slash);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(work + at), _mm_andnot_si128(found, bytes));
            return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(found)));
        };
        // Slashes come at no regular distance: one bit walk per 64 bytes
        // keeps the mispredicted branches few.
        for (; length - i >= 64; i += 64) {
            uint64_t slashes = block(i) | block(i + 16) << 16 | block(i + 32) << 32 | block(i + 48) << 48;
            for (; slashes != 0; slashes &= slashes - 1) endField(i + static_cast<size_t>(std::countr_zero(slashes)));
        }
        // Under 64 bytes left: whole blocks, then the last partial block
        // again as the block ending at the end (the bytes already seen are
        // written the same and their bits dropped).
        const size_t base = i;
        uint64_t slashes = 0;
        for (; length - i >= 16; i += 16) slashes |= block(i) << (i - base);
        if (i < length) slashes |= (block(length - 16) >> (i - (length - 16))) << (i - base);
        for (; slashes != 0; slashes &= slashes - 1) endField(base + static_cast<size_t>(std::countr_zero(slashes)));
        i = length;
    }
#endif
    if constexpr (adv_scan::kWordScan) {
        for (; length - i >= 8; i += 8) {
            const uint64_t word = adv_scan::Load(name + i);
            uint64_t slashes = adv_scan::MatchMask(word, '/');
            adv_scan::Store(work + i, adv_scan::ClearMarked(word, slashes));
            for (; slashes != 0; slashes &= slashes - 1) endField(i + adv_scan::FirstMarked(slashes));
        }
    }
    for (; i < length; ++i) {
        work[i] = name[i];
        if (name[i] == '/') {
            work[i] = 0;
            endField(i);
        }
    }
    work[length] = 0;
    endField(length);
}

}  // namespace

int ParseAdvObjectName(const char* objectName, AdvNameWorkBuffer& work, AdvObjectName& out) {
    const size_t length = strnlen(objectName, kMaxAdvObjectName + 1);
    if (length > kMaxAdvObjectName) KD_THROW(xInvalidFilename, "Object name too long: %s", objectName);
    out = AdvObjectName{};
    out.name = work + length;  // an empty text until a name field is found

    if (length == 5 && memcmp(objectName, kRootPointerName, 5) == 0) {
        memcpy(work, objectName, length + 1);
        out.parentMarker = kRootMarker;
        out.marker = kRootMarker;
        out.isDirectory = true;
        return 0;
    }

    Field fields[kMaxFields] = {};
    SplitFields(objectName, length, work, fields);
    if (fields[0].length == 0 || fields[1].length == 0) ThrowInvalid(objectName);
    out.parentMarker = fields[0].text;
    out.marker = fields[1].text;

    if (Is(fields[0], kContentFolder)) {
        if (!ReadDecimal(fields[2], out.number)) ThrowInvalid(objectName);
        return 1;
    }

    if (fields[2].length == 0) ThrowInvalid(objectName);
    out.isDirectory = Is(fields[2], "dir");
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
