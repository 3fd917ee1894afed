#pragma once
// What a KDException thrown by a piece of test code said.

#include <functional>
#include <string>

#include "foundation/KDException.h"

struct CaughtKDException {
    int code = 0;  // 0 when nothing was thrown
    std::string message;
    std::string serverCode;  // of a failed HTTP exchange
    int httpStatus = 0;
};

inline CaughtKDException ThrownBy(const std::function<void()>& f) {
    CaughtKDException t;
    try {
        f();
    } catch (const KDException& e) {
        t = {e.code, e.message.GetString(), e.serverCode.GetString(), e.httpStatus};
    }
    return t;
}
