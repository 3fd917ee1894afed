#pragma once
// KDException: the one exception type. Thrown by value, caught by reference.
//
// It carries a code with its fixed name, where it was raised (origin), the
// frames it passed on its way up (appended by the rethrow protocol, oldest
// first), an owned deep copy of the exception it wraps (inner, forming a
// chain), a message, its creation time, an activity id, and for failed HTTP
// exchanges the status, headers, body and the server's error code, message and
// time.
//
// Ownership: an exception owns its frames and its inner chain; copies are deep.
// Thread safety: an exception belongs to the thread holding it; only
// AllocateExceptionActivityID may be called from any thread.
// Failures: none; the type itself never throws except on memory exhaustion.
//
// Throw sites:
//   KD_THROW(xFileNotFound, "no file %s", path);      // formatted message
//   KD_THROW_MSG(xFailed, "plain message");           // message taken as is
//   KD_THROW_WRAP(xFailed, caught, "message");        // wraps a caught exception
//   catch (KDException& e) { KD_RETHROW(e); }         // adds a frame, throws a copy

#include <atomic>
#include <ctime>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KDExceptionCode.h"

// One frame of an exception's path.
struct _KDStack {
    CStr file;                       // source path of the raising or rethrowing code
    int line = 0;                    // source line
    CStr function;                   // function name (throw sites pass an empty text)
    std::unique_ptr<_KDStack> next;  // next (newer) frame, or null
};

class KDException {
public:
    KDException();                          // code 1 "xFailed" numerically; empty origin, name and message
    KDException(const KDException& other);  // deep copy; never traced
    KDException(KDException&& other) noexcept = default;
    KDException& operator=(const KDException& other);
    KDException& operator=(KDException&& other) noexcept = default;
    ~KDException();

    explicit KDException(KDExceptionCode code);
    KDException(KDExceptionCode code, const char* file, int line, const char* function, const char* name);
    KDException(KDExceptionCode code, const char* file, int line, const char* function, const char* name,
                const KDException* inner);
    KDException(KDExceptionCode code, const char* file, int line, const char* function, const char* name,
                const KDException* inner, const char* message);
    // message = CStr::Format(format, args...). Prefer CreateKDException: with three
    // arguments of types (int, const char*, const char*) this overload loses
    // against the HTTP constructor below.
    template <class A1, class... A>
    KDException(KDExceptionCode code, const char* file, int line, const char* function, const char* name,
                const char* format, const A1& a1, const A&... args)
        : message(CStr::FormatStatic(format, a1, args...)) {
        Init(code, file, line, function, name, nullptr, false, 0);
    }
    // A failed HTTP exchange: stores headers and body, reads the server's error
    // document from the body and extends the message with the status and server
    // code. Defined with the HTTP failure support.
    KDException(KDExceptionCode code, const char* file, int line, const char* function, const char* name,
                const char* message, int status, const char* headers, const char* body);

    // The common part of every constructor: resets the activity id and frames,
    // sets code, origin, name, time (now), inner (a deep copy, or null) and the
    // HTTP status. Exceptions that are not copies are then traced (see
    // KDTraceNewException).
    void Init(KDExceptionCode code, const char* file, int line, const char* function, const char* name,
              const KDException* inner, bool isCopy, int status);

    // Appends one frame at the end of the frame list.
    void AddStackTrace(const char* file, int line, const char* function);
    // A heap copy made by the copy constructor.
    std::unique_ptr<KDException> Copy() const;

    // This exception when its code matches, else the first of the inner chain, else null.
    const KDException* FindNestedException(KDExceptionCode c) const;
    KDException* FindNestedException(KDExceptionCode c);
    bool HasNestedException(KDExceptionCode c) const { return FindNestedException(c) != nullptr; }
    // Codes that mean the network is gone (2, 4, 6, 43, 56, 57, 60), anywhere in the chain.
    bool IsConnectionException() const;
    // Codes that stop retry loops at once (37, 39, 49), anywhere in the chain.
    bool IsNonRetriableException() const;
    // The server never answered: a connection failure, or a refused request
    // (9 "xHTTPBadResult") with status 502, 503 or 504, which a relay in front
    // of the server gives while the server cannot be reached; anywhere in the
    // chain. Any other status is the server's own answer.
    bool IsUnansweredException() const;

    // Atomically takes the next activity id (1 for the first).
    static long AllocateExceptionActivityID();
    static std::atomic<long> currentExceptionActivityID;  // last id handed out, 0 at start

    KDExceptionCode code = xFailed;      // the error code
    _KDStack origin;                     // raising site; origin.next heads the appended frames
    CStr name;                           // the code's name
    std::unique_ptr<KDException> inner;  // owned deep copy of the wrapped exception, or null
    CStr message;                        // human-readable message
    int activityID = 0;                  // 0, or an id from AllocateExceptionActivityID
    time_t time = 0;                     // creation time; copies keep the original's
    int httpStatus = 0;                  // status of a failed HTTP exchange, else 0
    CStr httpHeaders;                    // response headers of that exchange
    CStr httpBody;                       // response body of that exchange
    CStr serverCode;                     // "Error\Code" of the body
    CStr serverMessage;                  // "Error\Message" of the body
    CStr serverTime;                     // "Error\ServerTime" of the body

private:
    void CopyFrom(const KDException& other);
};

// Called at the end of Init for every exception that is made and not copied.
// The debug log supplies the real one (its trace level); without it nothing happens.
void KDTraceNewException(const KDException& e);

// The factory of throw sites. With arguments the message is format formatted
// by the engine; without, format is taken as the message unchanged.
template <class... A>
KDException CreateKDException(KDExceptionCode code, const char* format, const char* name, const char* file, int line,
                              const char* function, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return KDException(code, file, line, function, name, static_cast<const KDException*>(nullptr), format);
    } else {
        const CStr message = CStr::FormatStatic(format, args...);
        return KDException(code, file, line, function, name, static_cast<const KDException*>(nullptr),
                           message.GetString());
    }
}

// Inside a catch block only: the exception being handled as a KDException,
// for a boundary that carries every failure on as the one type. A KDException
// comes as it was, with a frame for file and line; std::bad_alloc as code 1
// "xFailed" "Out of memory in <where>"; any other exception as code 1 with
// "Unexpected exception in <where>" and its what() text. Thread cancellation
// (abi::__forced_unwind) must be let through before. Throws std::bad_alloc
// when not even that can be made.
KDException KDExceptionFromCurrent(const char* where, const char* file, int line);

#define KD_THROW(code, fmt, ...) \
    throw CreateKDException(code, fmt, #code, __FILE__, __LINE__, "" __VA_OPT__(, ) __VA_ARGS__)

#define KD_THROW_MSG(code, msg) \
    throw KDException(code, __FILE__, __LINE__, "", #code, static_cast<const KDException*>(nullptr), msg)

#define KD_THROW_WRAP(code, innerException, msg) \
    throw KDException(code, __FILE__, __LINE__, "", #code, &(innerException), msg)

#define KD_RETHROW(e)                                          \
    do {                                                       \
        KDException kdRethrownCopy_(e);                        \
        kdRethrownCopy_.AddStackTrace(__FILE__, __LINE__, ""); \
        throw kdRethrownCopy_;                                 \
    } while (0)
