#pragma once
// KCallbackGuard: keeps exceptions from unwinding through C code (expat,
// libcurl, SQLite, FUSE). A callback that C code calls runs its body inside
// a try block whose handler is KD_CALLBACK_CATCH: the exception is kept, the
// callback answers the C library's failure value (and stops it where the
// library wants to be told), and once the library call has returned, the
// C++ code around it calls RethrowIfCaught.
//
//   size_t OnWrite(char* p, size_t n, void* data) {
//       Transfer& t = *static_cast<Transfer*>(data);
//       try {
//           ...
//           return n;
//       }
//       KD_CALLBACK_CATCH(t.guard, 0)
//   }
//
// Only the first exception is kept; later ones (the library may call again
// before it notices) are dropped. What is rethrown is always a KDException:
// a KDException as it was, with the callback's frame added; std::bad_alloc
// as code 1 "xFailed" "Out of memory in <where>"; any other exception as
// code 1 with "Unexpected exception in <where>" and its what() text (and
// std::bad_alloc when not even that could be kept).
//
// Thread safety: one guard belongs to one run of a C library call (the
// callbacks run on the thread that made it). Failures: Keep never throws.

#include <memory>

#include "foundation/KDException.h"

class KCallbackGuard {
public:
    // where: what the callbacks are, for messages ("an XML parser callback").
    explicit KCallbackGuard(const char* where) : where_(where) {}
    KCallbackGuard(const KCallbackGuard&) = delete;
    KCallbackGuard& operator=(const KCallbackGuard&) = delete;

    // Keeps the exception being handled unless one is kept already. Only
    // inside a catch block.
    void Keep(const char* file, int line) noexcept;
    // True once an exception is kept (until RethrowIfCaught or Clear).
    bool Caught() const { return caught_; }
    // The kept exception, or null (also null when keeping it ran out of memory).
    const KDException* Exception() const { return exception_.get(); }
    // Throws the kept exception (and forgets it); does nothing when none is kept.
    void RethrowIfCaught();
    void Clear();

private:
    const char* where_;                       // what the callbacks are, for messages
    bool caught_ = false;                     // an exception was kept
    std::unique_ptr<KDException> exception_;  // the kept exception (null when its copy failed)
};

// The handler of a callback's try block: keeps the exception in guard and
// returns the rest of the arguments (nothing for a void callback).
#define KD_CALLBACK_CATCH(guard, ...)     \
    catch (...) {                         \
        (guard).Keep(__FILE__, __LINE__); \
        return __VA_ARGS__;               \
    }
