#pragma once
// KXRSerializer: writes value text straight into a caller's string, so large
// listings never build a value tree. Every call only appends; no separators
// are written. "wrap" puts "<value>" before and "</value>" after the value.
//
// Each call appends its whole text at once (CStr appends cost per call).
//
// Ownership: the string belongs to the caller and must outlive the serializer.
// Thread safety: that of the string. Failures: none beyond CStr's own.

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
    CStr* out_;  // the caller's text, appended to
};
