#pragma once

#include <cstddef>

#include "foundation/CStr.h"

// KelvorTokenizer: splits a NUL-terminated text at one separator character
// without copying the text. A trailing separator yields no final empty token; a
// leading one yields an empty first token unless repeated separators are
// skipped. A non-negative limit bounds the bytes considered from the start; a
// limit beyond the text simply ends at the terminating NUL. A null text, or the
// NUL character as separator, never reads past the terminator.
//
// The text belongs to the caller and must outlive the tokenizer. One thread.
class KelvorTokenizer {
public:
    KelvorTokenizer(const char* text, char separator, int limit, bool skipRepeatedSeparators);
    KelvorTokenizer(const KelvorTokenizer&) = delete;
    KelvorTokenizer& operator=(const KelvorTokenizer&) = delete;

    // The next token, valid until the next call or destruction; null when done.
    const char* NextToken();
    bool Done() const;

private:
    char At() const { return text[position]; }

    const char* text;     // caller's text, not copied; "" for a null text
    char separator;       // the one separator character
    size_t position = 0;  // offset of the next byte to examine
    CStr token;           // the latest token
    bool skipRepeated;    // runs of separators yield no empty tokens
    int limit;            // bytes to consider; negative means the whole text
};
