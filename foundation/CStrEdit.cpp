// Substrings, removal, replacing, case and trimming of CStr.
#include <cstring>
#include <string>

#include "foundation/CStr.h"

namespace {

// These edits work in place on a private text: each calls MakePrivate before it writes, then sets
// the length and terminator together. Passing the current capacity to MakePrivate means a copy
// happens only when the text is shared. Removals reduce to truncating, emptying or closing a gap
// with RemoveRange, and replacing a range of different length is a removal followed by an insert.
// Arguments that point into the string itself are copied first, since the edit could move or free
// them.
bool InSet(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The whole buffer counts, unused capacity and terminator included; null is never inside.
bool Inside(const CStr& s, const char* p) { return p && p >= s.GetString() && p <= s.GetString() + s.GetAllocLength(); }

}  // namespace

// ---- substrings and removal ----

void CStr::GetMiddle(unsigned pos, unsigned count, CStr& out) const {
    if (&out == this) {
        // The second reference keeps the text alive while the inner call empties out, which is
        // this very string.
        const CStr source(*this);
        source.GetMiddle(pos, count, out);
        return;
    }
    out.Empty();
    const unsigned len = GetLength();
    if (len == 0 || count == 0 || pos >= len) return;
    // Comparing with len - pos avoids an overflow in pos + count. With length 10, position 7 and
    // count 5, 3 bytes are taken.
    const unsigned n = count > len - pos ? len - pos : count;
    out.CoreAddChars(GetString() + pos, n);
}

void CStr::GetLeft(unsigned n, CStr& out) const { GetMiddle(0, n, out); }

void CStr::GetRight(unsigned n, CStr& out) const {
    const unsigned len = GetLength();
    if (n >= len) {
        // The whole string is wanted, so out shares the descriptor and no bytes are copied.
        out = *this;
    } else {
        GetMiddle(len - n, n, out);
    }
}

void CStr::TruncateAt(unsigned n) {
    if (n >= GetLength()) return;
    MakePrivate(GetAllocLength());
    m_pDesc->length = n;
    m_pDesc->text[n] = '\0';
}

// Callers ensure that pos + n does not pass the length.
void CStr::RemoveRange(unsigned pos, unsigned n) {
    MakePrivate(GetAllocLength());
    char* text = m_pDesc->text;
    const unsigned len = m_pDesc->length;
    // The extra byte carries the terminator along. Removing 2 bytes at 1 from "abcdef" moves "def"
    // and its NUL, 4 bytes, down to index 1 and leaves "adef".
    std::memmove(text + pos, text + pos + n, len - pos - n + 1);
    m_pDesc->length = len - n;
}

void CStr::RemoveLeft(unsigned n) {
    if (n >= GetLength()) {
        Empty();
    } else if (n != 0) {
        RemoveRange(0, n);
    }
}

void CStr::RemoveMiddle(unsigned pos, unsigned n) {
    const unsigned len = GetLength();
    // A position at or past the end empties the string, where Replace throws a bad index.
    if (pos >= len) {
        Empty();
    } else if (uint64_t{pos} + n >= len) {
        TruncateAt(pos);
    } else if (n != 0) {
        RemoveRange(pos, n);
    }
}

void CStr::RemoveRight(unsigned n) {
    if (n >= GetLength()) {
        Empty();
    } else {
        TruncateAt(GetLength() - n);
    }
}

// ---- replacing ----

int CStr::Replace(char from, char to, unsigned start) {
    // Tested before start, so an empty string returns 0 instead of raising a bad index.
    if (GetLength() == 0) return 0;
    if (start >= GetLength()) ThrowBadIndex();
    MakePrivate(GetAllocLength());
    int count = 0;
    char* text = m_pDesc->text;
    for (unsigned i = start; i < m_pDesc->length; ++i) {
        if (text[i] == from) {
            text[i] = to;
            ++count;
        }
    }
    return count;
}

void CStr::Replace(unsigned pos, unsigned count, const char* text, unsigned textLen) {
    const unsigned len = GetLength();
    if (len == 0) return;
    if (pos >= len || uint64_t{pos} + count > len) ThrowBadIndex();
    if (count == 0 || !text) return;
    if (Inside(*this, text)) {
        // The range is about to move under text; work from a copy of it.
        const CStr copy(text);
        Replace(pos, count, copy.GetString(), textLen);
        return;
    }
    // textLen is an upper limit; the text also ends at its first NUL.
    const size_t n = std::min<size_t>(textLen, std::strlen(text));
    if (n == 0) {
        RemoveMiddle(pos, count);
    } else if (n == count) {
        MakePrivate(GetAllocLength());
        std::memcpy(m_pDesc->text + pos, text, n);
    } else {
        // Replacing 3 bytes at 1 in "abcdef" with "XY" leaves "aef", then gives "aXYef". If the
        // range reached the end, pos is now the length and the insert appends.
        RemoveMiddle(pos, count);
        InsertBytes(pos, text, n);
    }
}

int CStr::Replace(const char* pattern, const char* with) {
    if (!pattern || !*pattern) return 0;
    if (!with) with = "";
    if (Inside(*this, pattern) || Inside(*this, with)) {
        const CStr p(pattern), w(with);
        return Replace(p.GetString(), w.GetString());
    }
    const size_t pl = std::strlen(pattern), wl = std::strlen(with);
    const char* text = GetString();
    const unsigned len = GetLength();
    // Each NUL-separated segment is scanned on its own; matches never overlap and
    // inserted text is never scanned again.
    std::string result;
    int count = 0;
    size_t copied = 0;
    // The step skips the segment and its NUL, since strstr cannot look past one.
    for (size_t seg = 0; seg < len; seg += std::strlen(text + seg) + 1) {
        for (const char* hit = std::strstr(text + seg, pattern); hit; hit = std::strstr(hit + pl, pattern)) {
            const size_t at = static_cast<size_t>(hit - text);
            // Appends the untouched bytes since the last match, then the replacement. For "a.b.c"
            // with "." replaced by "--", result grows to "a--", then "a--b--", and the tail added
            // after the loop makes "a--b--c".
            result.append(text + copied, at - copied).append(with, wl);
            copied = at + pl;
            ++count;
        }
    }
    // Without a match the string is not made private, so a shared text stays shared.
    if (count == 0) return 0;
    result.append(text + copied, len - copied);
    if (result.size() > MaxLength) ThrowTooLong(result.size());
    // This may free the text that the local pointer refers to, so the writes below go through
    // m_pDesc.
    MakePrivate(result.size() > len ? result.size() : GetAllocLength());
    std::memcpy(m_pDesc->text, result.data(), result.size());
    m_pDesc->text[result.size()] = '\0';
    m_pDesc->length = static_cast<uint32_t>(result.size());
    return count;
}

// ---- case and trimming ----

void CStr::MakeLower() { MapAscii('A', 'Z', 'a' - 'A'); }

void CStr::MakeUpper() { MapAscii('a', 'z', 'A' - 'a'); }

void CStr::MapAscii(char first, char last, int shift) {
    if (m_pDesc == &m_Null) return;
    MakePrivate(GetAllocLength());
    for (unsigned i = 0; i < m_pDesc->length; ++i) {
        char& c = m_pDesc->text[i];
        // Only bytes in the ASCII range shift, so UTF-8 multibyte characters pass unchanged. For
        // upper case the shift is -32: 97 becomes 65.
        if (c >= first && c <= last) c = static_cast<char>(c + shift);
    }
}

void CStr::Capitalize() {
    if (GetLength() == 0) return;
    MakePrivate(GetAllocLength());
    char& c = m_pDesc->text[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

int CStr::LTrim(const char* set) {
    if (!set) set = " ";
    unsigned n = 0;
    while (n < GetLength() && InSet(GetString()[n], set)) ++n;
    // Counting first means the remaining text moves only once. A NUL byte stops the count, because
    // InSet never accepts it.
    RemoveLeft(n);
    return static_cast<int>(n);
}

int CStr::Trim(const char* set) {
    if (!set) set = " ";
    unsigned keep = GetLength();
    while (keep > 0 && InSet(GetString()[keep - 1], set)) --keep;
    const int removed = static_cast<int>(GetLength() - keep);
    // When nothing is trimmed, a shared text is not copied.
    if (removed) {
        MakePrivate(GetAllocLength());
        m_pDesc->length = keep;
        m_pDesc->text[keep] = '\0';
    }
    return removed;
}
