#pragma once
// KXRSerializer: writes value text straight into a caller's string, so large
// listings never build a value tree. Every call only appends; no separators
// are written. "wrap" puts "<value>" before and "</value>" after the value.
//
// Ownership: the string belongs to the caller and must outlive the serializer.
// Thread safety: that of the string. Failures: none beyond CStr's own.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "foundation/CStr.h"

class KXRSerializer {
public:
    explicit KXRSerializer(CStr& out) : out_(&out) {}

    void StructStart();
    void StructEnd();
    void StructStartMember(const char* name);  // the name as given, not escaped
    void StructEndMember();
    void ArrayStart();
    void ArrayEnd();
    void ValueStart();
    void ValueEnd();

    void Value(const char* text, bool wrap = false);  // escaped; null writes an empty string
    void Value(bool value, bool wrap = false);
    void Value(int value, bool wrap = false);
    void Value(int64_t value, bool wrap = false);  // "_i8:" string

    void StructMember(const char* name, bool value);
    void StructMember(const char* name, int value);
    void StructMember(const char* name, int64_t value);
    void StructMember(const char* name, const char* text);

private:
    template <size_t N>
    void Literal(const char (&text)[N]) {
        Room(N - 1);
        out_->CoreAddChars(text, N - 1);
    }
    // Doubles the capacity when the next piece does not fit: a listing of many
    // megabytes is copied about once in total instead of again every 50 percent.
    void Room(size_t bytes) {
        const uint64_t need = uint64_t{out_->GetLength()} + bytes;
        if (need > out_->GetAllocLength())
            out_->GrowTo(static_cast<unsigned>(
                std::min<uint64_t>(std::max<uint64_t>(need, uint64_t{out_->GetLength()} * 2), CStr::MaxLength)));
    }

    CStr* out_;  // the caller's text, appended to
};
