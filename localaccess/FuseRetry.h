#pragma once
// The retry rule, failure reports and trace lines every FUSE handler shares.
//
// Retry rule: a disk call is repeated after a KDException while fewer retries
// than the mount's retry count were made (at most four attempts with 3);
// codes named by the caller end it at once. Any other exception ends it at
// once as a failure. Handlers never let an exception out: FuseGuarded turns
// whatever escapes into a report and -EIO.

#include <cerrno>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

// How a call under the retry rule ended.
struct FuseAttempt {
    bool ok = false;                     // an attempt succeeded
    int code = 0;                        // code of the last failure (0 after success)
    bool stopped = false;                // ended early by one of the stop codes
    std::unique_ptr<KDException> error;  // the last failure, for the report
};

// The exception a non-KDException failure is reported as.
KDException FuseForeignException(const std::exception* e);

template <class F>
FuseAttempt RunWithRetries(int retryCount, std::initializer_list<int> stopCodes, F&& call) {
    FuseAttempt result;
    for (int attempt = 0;; ++attempt) {
        try {
            call();
            result = FuseAttempt{};
            result.ok = true;
            return result;
        } catch (const KDException& e) {
            result.code = e.code;
            result.error = e.Copy();
            for (int stop : stopCodes)
                if (e.code == stop) {
                    result.stopped = true;
                    return result;
                }
            if (attempt >= retryCount) return result;
        } catch (const std::exception& e) {
            result.code = xFailed;
            result.error = std::make_unique<KDException>(FuseForeignException(&e));
            return result;
        } catch (...) {
            result.code = xFailed;
            result.error = std::make_unique<KDException>(FuseForeignException(nullptr));
            return result;
        }
    }
}

// Seconds of the wall clock modulo 1000, the first field of every trace line.
int FuseTraceTime();

// At debug level above 4: the line with the trace time as its first argument.
template <class... A>
void FuseTrace(const char* format, const A&... args) {
    if (kelvorDebugLevel.load(std::memory_order_relaxed) > 4) ExternDebugPrint(format, FuseTraceTime(), args...);
}

// Reports the last failure of attempt as an error with the message; -EIO.
template <class... A>
int FuseReportFailure(const FuseAttempt& attempt, const char* format, const A&... args) {
    if (attempt.error)
        ExternDebugPrintException(etError, *attempt.error, format, args...);
    else
        ExternDebugPrintException(etError, FuseForeignException(nullptr), format, args...);
    return -EIO;
}

// Runs a handler body; anything it throws is reported with the handler's
// name and path and answered -EIO.
template <class F>
int FuseGuarded(const char* handler, const char* path, F&& body) noexcept {
    try {
        return body();
    } catch (const KDException& e) {
        try {
            ExternDebugPrintException(etError, e, "%s(%s) failed", handler, path ? path : "");
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            ExternDebugPrintException(etError, FuseForeignException(&e), "%s(%s) failed", handler, path ? path : "");
        } catch (...) {
        }
    } catch (...) {
    }
    return -EIO;
}
