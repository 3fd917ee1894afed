// Key/value attribute texts: pairs stored back to back as key NUL value NUL
// inside one CStr, and their wire form with "-+-" after every key and value.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/CStr.h"

namespace {

constexpr char kSeparator[] = "-+-";
constexpr unsigned kSeparatorLength = 3;

// Byte offset of the pair whose key equals key, or -1. Walks while the
// offset is inside the length and the key there is not empty.
long FindPair(const CStr& s, const char* key) {
    const char* text = s.GetString();
    const unsigned length = s.GetLength();
    unsigned offset = 0;
    while (offset < length && text[offset] != '\0') {
        const char* pairKey = text + offset;
        const size_t keyLength = std::strlen(pairKey);
        if (std::strcmp(pairKey, key) == 0) return offset;
        const char* value = pairKey + keyLength + 1;
        if (value > text + length) break;  // a key without its value ends the text
        offset = static_cast<unsigned>(value - text + std::strlen(value) + 1);
    }
    return -1;
}

// Bytes of the pair at offset (key, NUL, value, NUL), cut at the length.
unsigned PairLength(const CStr& s, unsigned offset) {
    const char* text = s.GetString();
    const unsigned length = s.GetLength();
    const size_t keyLength = std::strlen(text + offset);
    size_t end = offset + keyLength + 1;
    if (end < length) end += std::strlen(text + end) + 1;
    return static_cast<unsigned>((end < length ? end : length) - offset);
}

// Appends key NUL value NUL.
void AppendPair(CStr& s, const char* key, const char* value) {
    const size_t keyLength = std::strlen(key);
    const size_t valueLength = std::strlen(value);
    s.GrowTo(static_cast<unsigned>(s.GetLength() + keyLength + valueLength + 2));
    s.CoreAddChars(key, static_cast<unsigned>(keyLength + 1));
    s.CoreAddChars(value, static_cast<unsigned>(valueLength + 1));
}

bool PointsInto(const CStr& s, const char* p) {
    const char* text = s.GetString();
    return p >= text && p <= text + s.GetLength();
}

// Replaces the key's pair by key NUL value NUL at the end. Key or value may
// point into this string's own text: they are copied before it changes.
void ReplacePair(CStr& s, const char* key, const char* value) {
    if (PointsInto(s, key) || PointsInto(s, value)) {
        const std::string ownKey(key);
        const std::string ownValue(value);
        s.RemoveKV(ownKey.c_str());
        AppendPair(s, ownKey.c_str(), ownValue.c_str());
        return;
    }
    s.RemoveKV(key);
    AppendPair(s, key, value);
}

template <class T>
void SetNumber(CStr& s, const char* key, const char* format, T value) {
    if (key == nullptr) return;
    ReplacePair(s, key, CStr::FormatStatic(format, value).GetString());
}

}  // namespace

void CStr::SetKV(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return;
    ReplacePair(*this, key, value);
}

void CStr::SetIntKV(const char* key, int value) { SetNumber(*this, key, "%d", value); }

void CStr::SetUIntKV(const char* key, unsigned value) { SetNumber(*this, key, "%u", value); }

void CStr::SetInt64KV(const char* key, long value) { SetNumber(*this, key, "%ld", value); }

const char* CStr::GetKV(const char* key) const {
    if (key == nullptr) return nullptr;
    const long offset = FindPair(*this, key);
    if (offset < 0) return nullptr;
    const char* pairKey = GetString() + offset;
    return pairKey + std::strlen(pairKey) + 1;
}

int CStr::GetIntKV(const char* key, int def) const {
    const char* value = GetKV(key);
    return value ? static_cast<int>(std::strtol(value, nullptr, 10)) : def;
}

unsigned CStr::GetUIntKV(const char* key, unsigned def) const {
    const char* value = GetKV(key);
    return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : def;
}

long CStr::GetInt64KV(const char* key, long def) const {
    const char* value = GetKV(key);
    return value ? std::strtoll(value, nullptr, 10) : def;
}

bool CStr::RemoveKV(const char* key) {
    if (key == nullptr) return false;
    const long offset = FindPair(*this, key);
    if (offset < 0) return false;
    const auto at = static_cast<unsigned>(offset);
    RemoveMiddle(at, PairLength(*this, at));
    return true;
}

const char* CStr::GetEncodedKVPairs(CStr& out) const {
    // Built apart from out, so that out may be this very string.
    CStr encoded;
    const char* text = GetString();
    const unsigned length = GetLength();
    unsigned offset = 0;
    while (offset < length && text[offset] != '\0') {
        const auto segmentLength = static_cast<unsigned>(std::strlen(text + offset));
        encoded.CoreAddChars(text + offset, segmentLength);
        encoded.CoreAddChars(kSeparator, kSeparatorLength);
        offset += segmentLength + 1;
    }
    out = encoded;
    return out.IsEmpty() ? "" : out.GetString();
}

void CStr::SetKVPairs(const char* encoded) {
    if (encoded == nullptr) return;
    // A copy, so that encoded may point into this string's own text.
    const std::string wire(encoded);
    const char* segment = wire.c_str();
    const char* end = segment + wire.size();
    while (segment < end) {
        const char* separator = std::strstr(segment + 1, kSeparator);
        if (separator == nullptr) break;
        CoreAddChars(segment, static_cast<unsigned>(separator - segment));
        AddChar('\0');
        segment = separator + kSeparatorLength;
    }
}
