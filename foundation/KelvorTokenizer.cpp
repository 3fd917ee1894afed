/*
 * Cuts tokens out of the caller's text on demand. Each NextToken call resumes at the saved offset,
 * copies the bytes up to the next separator, the limit or the end into one reused string, and then
 * steps over that separator.
 */
#include "foundation/KelvorTokenizer.h"

KelvorTokenizer::KelvorTokenizer(const char* sourceText, char separatorChar, int byteLimit, bool skipRepeatedSeparators)
    : text(sourceText ? sourceText : ""),
      separator(separatorChar),
      skipRepeated(skipRepeatedSeparators),
      limit(byteLimit) {}

bool KelvorTokenizer::Done() const { return At() == '\0' || (limit >= 0 && position >= static_cast<size_t>(limit)); }

const char* KelvorTokenizer::NextToken() {
    if (skipRepeated) {
        while (At() == separator && At() != '\0') ++position;
    }
    if (Done()) return nullptr;
    size_t start = position;
    while (At() != '\0' && At() != separator && !Done()) ++position;
    token.Empty();
    token.CoreAddChars(text + start, static_cast<unsigned>(position - start));
    // The separator is consumed here, so the text "a," is at its end after "a" and gives no empty
    // last token.
    if (At() == separator && At() != '\0') ++position;
    return token.GetString();
}
