#pragma once
// The text forms of an exception (debug log, system log, management events)
// and the substitution hook applied to debug lines and exception texts.
// None of them adds anything beyond what the exception and the caller's text
// hold. Times are shown in local time.

#include "foundation/CStr.h"
#include "foundation/KDException.h"

// The multi-line report: banner, text (may be null), then per exception of the
// chain its code, time, message, HTTP part and location with frames.
CStr FormatExceptionDetailed(ExceptionType type, const KDException* e, const char* text);
// One bracketed run per exception of the chain, newlines replaced by '|'.
CStr FormatExceptionFlat(ExceptionType type, const KDException* e, const char* text, bool withLocation);
// "name - message\n" (or "name\n") per exception of the chain.
CStr FormatExceptionBasic(const KDException* e);

// The part of path after its last '/', or the whole path (points into path).
const char* ExtractSourceFileName(const char* path);

// Substitution hook: changes nothing.
void KelvorSubstitute(CStr& text);
CStr KelvorSubstitute(const char* text);
void KelvorSubstitute(KDException* e);
