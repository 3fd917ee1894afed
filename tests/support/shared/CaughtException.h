#pragma once
// What a KDException thrown by a piece of test code said, so a test checks
// code, message, server code and HTTP status in one place (code 0 when
// nothing was thrown). Header only; needs nothing but foundation/.

#include <optional>
#include <string>
#include <utility>

#include "foundation/KDException.h"

struct CaughtKDException {
    int code = 0;  // 0 when nothing was thrown
    std::string message;
    std::string serverCode;  // of a failed HTTP exchange
    int httpStatus = 0;

    explicit operator bool() const { return code != 0; }
};

template <class F>
CaughtKDException ThrownBy(F&& f) {
    CaughtKDException t;
    try {
        std::forward<F>(f)();
    } catch (const KDException& e) {
        t = {e.code, e.message.GetString(), e.serverCode.GetString(), e.httpStatus};
    }
    return t;
}

// The whole exception, for tests that look past code and message (name,
// inner exception, frames); nullopt when nothing was thrown.
template <class F>
std::optional<KDException> CaughtException(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const KDException& e) {
        return e;
    }
    return std::nullopt;
}
