#pragma once
// KelvorUnicode: UTF-8 <-> UTF-16 conversion, normalisation of paths to the
// composed (NFC) or decomposed (NFD) form, canonical comparison and a
// right-to-left test, on ICU.
//
// Texts are NUL-terminated UTF-8; UTF-16 texts are NUL-terminated arrays of
// 16-bit units. Plain ASCII takes fast paths that never call ICU. Working
// buffers sit on the stack for typical paths and move to the heap for longer
// ones, so texts of any length convert, normalise and compare.
//
// Thread safety: stateless, any thread.
// Failures: conversion failures are results (false, null, an unchanged path,
// -1 or 1 from a comparison); only null arguments throw xAssertFailed with
// the failed condition ("0 != str", "0 != result", "0 != wstr", "0 != path").

#include <cstdint>
#include <memory>

#include "foundation/CStr.h"

enum NormalForm : int {
    NormalFormComposed = 0,    // NFC
    NormalFormDecomposed = 1,  // NFD (also any other value)
};

class KelvorUnicode {
public:
    // No byte is 0x80 or above; null counts as ASCII.
    static bool IsAscii(const char* text);

    // Into the caller's buffer of capacity units. buffer[0] and *length (when
    // not null) are first set to 0. An empty text or a capacity of 1 or less
    // gives true and an empty result. Ill-formed UTF-8 converts with U+FFFD in
    // place of the bad bytes. False when the text and terminator do not fit.
    static bool UTF8ToUTF16(const char* text, char16_t* buffer, int capacity, int* length);
    // A new terminated array (an empty text gives just the terminator); null on
    // failure. *length (when not null) receives the units, 0 on failure.
    static std::unique_ptr<char16_t[]> UTF8ToUTF16(const char* text, int* length);

    // False when the conversion fails (unpaired surrogate) or does not fit with its terminator.
    static bool UTF16ToUTF8(const char16_t* wide, char* buffer, int capacity);
    // Exact-length result in out; an empty text empties out. False on a conversion error.
    static bool UTF16ToUTF8(const char16_t* wide, CStr& out);
    // The converted text, empty on failure.
    static CStr UTF16ToUTF8(const char16_t* wide);

    // The path in the wanted form. An ASCII path, a path already in that form,
    // and anything that cannot be normalised (ill-formed UTF-8 included) come
    // back byte for byte.
    static CStr NormalizePath(const char* path, int form);
    // True for ASCII; otherwise ICU's quick check answers "yes" ("maybe" is not normal).
    static bool IsNormal(const char* path, int form);

    // Negative, 0 or positive: strcmp / strcasecmp for two ASCII texts,
    // otherwise canonical comparison in UTF-16 code-unit order, so texts that
    // differ only in normal form compare equal. The case-insensitive form uses
    // full case folding.
    static int CanonicalCompare(const char* a, const char* b, bool caseSensitive);
    static int CanonicalCompareS(const char* a, const char* b);
    static int CanonicalCompareI(const char* a, const char* b);

    // True when the text holds right-to-left characters (its paragraph
    // direction is right-to-left or mixed); false for ASCII or an unconvertible text.
    static bool ContainsRtl(const char* text);
};
