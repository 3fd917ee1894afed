#pragma once
// ShouldExclude: whether one entry matches a list of exclusion patterns.
//
// Each pattern is tried in list order with MatchWildcard (foundation/
// KWildcard.h), always stopping at the separator: a "*" inside a pattern
// never spans it, a final "*" matches the whole rest. A pattern that holds
// the separator is matched against the entry's full path (directory and name
// joined), any other against the name alone, so "*.log" applies at every
// depth and "/home/*/tmp" only to that absolute path. With a separator other
// than '/', every '/' of a pattern is first turned into the separator.
//
// Reentrant; never throws. Null texts count as empty.

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorArray.h"

bool ShouldExclude(const char* directory, const char* name, const KelvorArray<CStr, KNullMutex>& patterns,
                   bool ignoreCase, char separator);
