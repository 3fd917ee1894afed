#pragma once
// Runs a callable and hands back the KDException it threw, if any, so a test
// can check code and message in one place.

#include <optional>
#include <utility>

#include "foundation/KDException.h"

template <class F>
std::optional<KDException> CaughtException(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const KDException& e) {
        return e;
    }
    return std::nullopt;
}
