#pragma once
// The base paths of a sync folder and the containment test every route from
// a change to a folder uses. A base is kept without trailing '/', so the
// root "/" becomes "" and holds every absolute path.
//
// Free functions, reentrant, never throw. Null texts count as empty.

#include <functional>
#include <string>
#include <string_view>

#include "foundation/CStr.h"

// path without its trailing '/' ("/docs/" -> "/docs", "/" -> "").
CStr SyncBase(const char* path);
// path equals base or lies below it by whole components ("/docs" holds
// "/docs/x", never "/docs2/x"); base as SyncBase gives it.
bool SyncPathInside(const char* base, const char* path);

// Calls visit(base) for every base that holds path by whole components, from
// path itself up to the root "" (path canonical, beginning with '/').
template <class Visit>
void ForEachHoldingBase(const CStr& path, Visit&& visit) {
    const std::string_view text(path.GetString(), path.GetLength());
    for (size_t end = text.size();;) {
        visit(text.substr(0, end));
        if (end == 0) return;
        const size_t slash = text.rfind('/', end - 1);
        end = slash == std::string_view::npos ? 0 : slash;
    }
}

// Hash of a base map looked up by std::string_view without a copy.
struct SyncBaseHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
