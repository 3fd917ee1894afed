#pragma once
// Notices from other machines are hints, never orders: a path a notice names
// is brought into one canonical form and accepted only when it lies inside
// the online disk the notice is about. Consumers call this before they queue
// any work for such a path.
//
//   NormalizeNoticePath("Docs//a/./b/../c", "/Docs", out)  -> true, "/Docs/a/c"
//   NormalizeNoticePath("/Docs/../Other", "/Docs", out)    -> false
//
// Free function, no shared state, never throws.

#include "foundation/CStr.h"

// The canonical form: a leading '/', no empty, "." or ".." components, no
// trailing '/' (the root is "/"). False - and normalized left empty - for a
// null or empty path, control bytes or text that is not UTF-8, a ".." that
// climbs above the root, or a result outside diskRoot (itself canonicalised
// the same way; diskRoot itself counts as inside, "/" is the whole disk).
bool NormalizeNoticePath(const char* path, const char* diskRoot, CStr& normalized);
