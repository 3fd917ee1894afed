/*
 * Stores the first exception raised inside a C callback and throws it again once control is back
 * in C++.
 */
#include "foundation/KCallbackGuard.h"

#include <new>

void KCallbackGuard::Keep(const char* file, int line) noexcept {
    if (caught_) return;
    caught_ = true;
    try {
        exception_ = std::make_unique<KDException>(KDExceptionFromCurrent(where_, file, line));
    } catch (...) {
        exception_.reset();  // no memory left even for the copy: RethrowIfCaught says so
    }
}

void KCallbackGuard::RethrowIfCaught() {
    if (!caught_) return;
    // Moved out first, so the guard is already empty and reusable when either throw below leaves.
    std::unique_ptr<KDException> kept = std::move(exception_);
    caught_ = false;
    if (!kept) throw std::bad_alloc();
    throw KDException(std::move(*kept));
}

void KCallbackGuard::Clear() {
    caught_ = false;
    exception_.reset();
}
