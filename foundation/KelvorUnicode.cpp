/*
 * Converts between UTF-8 and UTF-16 and uses ICU to normalise paths, compare texts and detect
 * right-to-left content. The path, comparison and direction methods answer ASCII texts by a
 * shortcut; other texts go through ToUtf16 into a U16Buffer on which ICU then works, and
 * NormalizePath converts the result back with ToUtf8. The helpers report failure as false or null,
 * which the public methods turn into their own fallback answers. No state is kept between calls.
 */
#include "foundation/KelvorUnicode.h"

#include <strings.h>
#include <unicode/ubidi.h>
#include <unicode/unorm.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KUtf16Buffer.h"

using kd_unicode::U16Buffer;

namespace {

constexpr UChar32 Replacement = 0xFFFD;

// Strict conversion fails on ill-formed UTF-8; lenient substitutes U+FFFD.
enum class Utf8Mode { Strict, Lenient };

// Runs an ICU call that writes UTF-16 into out, with more room when the first
// try reports it too small. call(dest, capacity, err) answers the units needed.
template <class Call>
bool FillGrowing(U16Buffer& out, Call call) {
    // Two tries are enough because the first one reports the size needed: a text of 5000 units
    // that overflows leaves units at 5000, room for 5001 is reserved, and the second try has space
    // for the terminator too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU calls do nothing when entered with a failure code, so each try needs a fresh one.
        UErrorCode err = U_ZERO_ERROR;
        const int32_t units = call(out.Data(), out.Capacity(), &err);
        // A result that exactly fills the buffer lacks its terminator, and ICU reports that only
        // as a warning, which U_FAILURE would let through.
        if (err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) {
            out.Reserve(units + 1);
            continue;
        }
        if (U_FAILURE(err)) return false;
        out.length = units;
        return true;
    }
    return false;
}

bool ToUtf16(const char* text, Utf8Mode mode, U16Buffer& out) {
    return FillGrowing(out, [&](char16_t* dest, int32_t capacity, UErrorCode* err) {
        int32_t units = 0;
        if (mode == Utf8Mode::Strict)
            u_strFromUTF8(dest, capacity, &units, text, -1, err);
        else
            u_strFromUTF8WithSub(dest, capacity, &units, text, -1, Replacement, nullptr, err);
        return units;
    });
}

// ICU owns the instance returned, so callers must not close it.
const UNormalizer2* Normalizer(int form) {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* n = form == NormalFormComposed ? unorm2_getNFCInstance(&err) : unorm2_getNFDInstance(&err);
    return U_SUCCESS(err) ? n : nullptr;
}

bool Normalize(const UNormalizer2* normalizer, const U16Buffer& in, U16Buffer& out) {
    return FillGrowing(out, [&](char16_t* dest, int32_t capacity, UErrorCode* err) {
        return unorm2_normalize(normalizer, in.Data(), in.length, dest, capacity, err);
    });
}

// UTF-16 to UTF-8 into out (replacing it); one UTF-16 unit never needs more than 3 bytes.
bool ToUtf8(const char16_t* wide, int32_t units, CStr& out) {
    // The 64-bit product cannot overflow: 1,000,000,000 units give 3,000,000,000 bytes, more than
    // an int32_t holds. A negative count means the text is NUL-terminated and is measured here.
    const int64_t room = 3 * static_cast<int64_t>(units < 0 ? u_strlen(wide) : units);
    if (room > static_cast<int64_t>(CStr::MaxLength)) return false;
    // Converting into a local string leaves out untouched when the conversion fails.
    CStr result;
    char* p = result.GetBuffer(static_cast<int>(room));
    UErrorCode err = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8(p, static_cast<int32_t>(room) + 1, &bytes, wide, units, &err);
    if (U_FAILURE(err)) return false;
    result.ReleaseBuffer(bytes);
    out = result;
    return true;
}

}  // namespace

bool KelvorUnicode::IsAscii(const char* text) {
    if (text == nullptr) return true;
    // The bytes are read as unsigned because plain char may be signed, and then a byte such as
    // 0xC3 would be negative and never reach 0x80.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p >= 0x80) return false;
    return true;
}

bool KelvorUnicode::UTF8ToUTF16(const char* text, char16_t* buffer, int capacity, int* length) {
    if (text == nullptr) KD_THROW_MSG(xAssertFailed, "0 != str");
    if (buffer == nullptr) KD_THROW_MSG(xAssertFailed, "0 != result");
    buffer[0] = 0;
    if (length) *length = 0;
    if (*text == '\0' || capacity <= 1) return true;
    UErrorCode err = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8WithSub(buffer, capacity, &units, text, -1, Replacement, nullptr, &err);
    // Four ASCII letters in a capacity of 4 convert with only a warning, as no unit is left for
    // the terminator. That counts as failure, and the partial text is cut to an empty one so that
    // the caller never holds an unterminated array.
    if (U_FAILURE(err) || err == U_STRING_NOT_TERMINATED_WARNING) {
        buffer[0] = 0;
        return false;
    }
    if (length) *length = units;
    return true;
}

std::unique_ptr<char16_t[]> KelvorUnicode::UTF8ToUTF16(const char* text, int* length) {
    if (text == nullptr) KD_THROW_MSG(xAssertFailed, "0 != str");
    if (length) *length = 0;
    UErrorCode err = U_ZERO_ERROR;
    int32_t units = 0;
    // A sizing call: without a destination ICU writes nothing and only counts the units. The
    // overflow code is the expected outcome here, so the next line lets it pass.
    u_strFromUTF8WithSub(nullptr, 0, &units, text, -1, Replacement, nullptr, &err);
    if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) return nullptr;
    auto result = std::make_unique<char16_t[]>(static_cast<size_t>(units) + 1);
    // The overflow code of the sizing call must be cleared, or the second call would return
    // without converting.
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(result.get(), units + 1, &units, text, -1, Replacement, nullptr, &err);
    if (U_FAILURE(err)) return nullptr;
    if (length) *length = units;
    return result;
}

bool KelvorUnicode::UTF16ToUTF8(const char16_t* wide, char* buffer, int capacity) {
    if (wide == nullptr) KD_THROW_MSG(xAssertFailed, "0 != wstr");
    if (buffer == nullptr) KD_THROW_MSG(xAssertFailed, "0 != result");
    if (capacity <= 0) return false;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8(buffer, capacity, nullptr, wide, -1, &err);
    // Unlike UTF8ToUTF16, a failure does not clear the buffer, which may then hold partial,
    // unterminated bytes.
    return U_SUCCESS(err) && err != U_STRING_NOT_TERMINATED_WARNING;
}

bool KelvorUnicode::UTF16ToUTF8(const char16_t* wide, CStr& out) {
    if (wide == nullptr) KD_THROW_MSG(xAssertFailed, "0 != wstr");
    if (wide[0] == 0) {
        out.Empty();
        return true;
    }
    return ToUtf8(wide, -1, out);
}

CStr KelvorUnicode::UTF16ToUTF8(const char16_t* wide) {
    CStr out;
    if (!UTF16ToUTF8(wide, out)) out.Empty();
    return out;
}

CStr KelvorUnicode::NormalizePath(const char* path, int form) {
    if (path == nullptr) KD_THROW_MSG(xAssertFailed, "0 != path");
    if (*path == '\0' || IsAscii(path)) return CStr(path);
    const UNormalizer2* normalizer = Normalizer(form);
    U16Buffer source;
    // Strict mode turns ill-formed bytes into a failure, so the path comes back unchanged. Lenient
    // mode would put U+FFFD into the name, which would then no longer match the file.
    if (!normalizer || !ToUtf16(path, Utf8Mode::Strict, source)) return CStr(path);
    UErrorCode err = U_ZERO_ERROR;
    // Only a definite yes skips the work; a "maybe" is settled by the full normalisation below.
    if (unorm2_quickCheck(normalizer, source.Data(), source.length, &err) == UNORM_YES || U_FAILURE(err))
        return CStr(path);
    // For example, U+00E9 (bytes C3 A9) with the decomposed form wanted fails the quick check,
    // becomes U+0065 U+0301 and is returned as the bytes 65 CC 81.
    U16Buffer normal;
    CStr result;
    if (!Normalize(normalizer, source, normal) || !ToUtf8(normal.Data(), normal.length, result)) return CStr(path);
    return result;
}

bool KelvorUnicode::IsNormal(const char* path, int form) {
    if (path == nullptr) KD_THROW_MSG(xAssertFailed, "0 != path");
    if (IsAscii(path)) return true;
    const UNormalizer2* normalizer = Normalizer(form);
    U16Buffer text;
    if (!normalizer || !ToUtf16(path, Utf8Mode::Lenient, text)) return false;
    UErrorCode err = U_ZERO_ERROR;
    return unorm2_quickCheck(normalizer, text.Data(), text.length, &err) == UNORM_YES && U_SUCCESS(err);
}

int KelvorUnicode::CanonicalCompare(const char* a, const char* b, bool caseSensitive) {
    if (a == nullptr) KD_THROW_MSG(xAssertFailed, "0 != a");
    if (b == nullptr) KD_THROW_MSG(xAssertFailed, "0 != b");
    // A bytewise comparison is enough here because ASCII text is the same in both normal forms.
    // One non-ASCII text sends both through ICU.
    if (IsAscii(a) && IsAscii(b)) return caseSensitive ? strcmp(a, b) : strcasecmp(a, b);
    U16Buffer wa;
    if (!ToUtf16(a, Utf8Mode::Lenient, wa)) return -1;
    U16Buffer wb;
    if (!ToUtf16(b, Utf8Mode::Lenient, wb)) return 1;
    const uint32_t options = caseSensitive ? 0 : (U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT);
    UErrorCode err = U_ZERO_ERROR;
    // unorm_compare handles canonical equivalence itself, so neither side is normalised first:
    // U+00E9 against U+0065 U+0301 gives 0.
    const int32_t result = unorm_compare(wa.Data(), wa.length, wb.Data(), wb.length, options, &err);
    return U_FAILURE(err) ? -1 : result;
}

int KelvorUnicode::CanonicalCompareS(const char* a, const char* b) { return CanonicalCompare(a, b, true); }

int KelvorUnicode::CanonicalCompareI(const char* a, const char* b) { return CanonicalCompare(a, b, false); }

bool KelvorUnicode::ContainsRtl(const char* text) {
    if (text == nullptr) KD_THROW_MSG(xAssertFailed, "0 != str");
    if (IsAscii(text)) return false;
    U16Buffer wide;
    if (!ToUtf16(text, Utf8Mode::Lenient, wide)) return false;
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, void (*)(UBiDi*)> bidi(ubidi_openSized(wide.length, 0, &err), ubidi_close);
    if (!bidi || U_FAILURE(err)) return false;
    // The first strongly directional character sets the paragraph direction, with left-to-right as
    // the default when there is none. A Latin word followed by a Hebrew one is therefore mixed and
    // gives true, while accented Latin alone gives false.
    ubidi_setPara(bidi.get(), wide.Data(), wide.length, UBIDI_DEFAULT_LTR, nullptr, &err);
    return U_SUCCESS(err) && ubidi_getDirection(bidi.get()) != UBIDI_LTR;
}
