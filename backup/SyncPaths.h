#pragma once
// The base paths of a sync folder and the containment test every route from
// a change to a folder uses. A base is kept without trailing '/', so the
// root "/" becomes "" and holds every absolute path.
//
// Free functions, reentrant, never throw. Null texts count as empty.

#include "foundation/CStr.h"

// path without its trailing '/' ("/docs/" -> "/docs", "/" -> "").
CStr SyncBase(const char* path);
// path equals base or lies below it by whole components ("/docs" holds
// "/docs/x", never "/docs2/x"); base as SyncBase gives it.
bool SyncPathInside(const char* base, const char* path);
