#pragma once
// KXMLString: a view of text owned elsewhere (usually a document's arena):
// a byte count and a NUL-terminated text that is never null (an unset view
// points at a static empty text). Copying copies the view, not the text.

#include <cstdint>

#include "foundation/CStr.h"

class KXMLString {
public:
    KXMLString() = default;

    void SetValue(const char* text);                  // length by strlen; null gives empty
    void SetValue(const char* text, int32_t length);  // null gives empty

    int32_t Len() const { return length; }
    const char* GetString() const { return text; }
    operator const char*() const { return text; }
    bool IsEmpty() const { return text[0] == '\0'; }
    CStr Cstr() const { return CStr(text); }

    // Equal when the lengths and the bytes are equal (case-sensitive); a null
    // text is never equal.
    bool operator==(const KXMLString& other) const;
    bool operator==(const char* other) const;
    bool operator!=(const KXMLString& other) const { return !(*this == other); }
    bool operator!=(const char* other) const { return !(*this == other); }

private:
    int32_t length = 0;     // bytes of the text
    const char* text = "";  // never null
};
