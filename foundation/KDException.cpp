/*
 * Builds, copies and searches exceptions that own two chains: inner, the exceptions they wrap, and
 * origin.next, the stack frames added later. The constructors that take a code go through Init,
 * which deep-copies the wrapped exception and reports the new one to the trace. CopyFrom uses Init
 * too, then restores the remaining fields and the frames from the source. The queries walk from
 * the outermost exception inwards.
 */
#include "foundation/KDException.h"

std::atomic<long> KDException::currentExceptionActivityID{0};

// Replaced by the debug log's trace when it is linked in.
__attribute__((weak)) void KDTraceNewException(const KDException&) {}

KDException::KDException() { Init(xFailed, "", 0, "", "", nullptr, false, 0); }

KDException::KDException(KDExceptionCode c) { Init(c, "", 0, "", "", nullptr, false, 0); }

KDException::KDException(KDExceptionCode c, const char* file, int line, const char* function, const char* codeName) {
    Init(c, file, line, function, codeName, nullptr, false, 0);
}

KDException::KDException(KDExceptionCode c, const char* file, int line, const char* function, const char* codeName,
                         const KDException* wrapped) {
    Init(c, file, line, function, codeName, wrapped, false, 0);
}

KDException::KDException(KDExceptionCode c, const char* file, int line, const char* function, const char* codeName,
                         const KDException* wrapped, const char* text)
    : message(text) {
    // message is already set by the initializer list, because Init ends by calling the trace,
    // which may read it.
    Init(c, file, line, function, codeName, wrapped, false, 0);
}

KDException::KDException(const KDException& other) { CopyFrom(other); }

KDException& KDException::operator=(const KDException& other) {
    if (this != &other) {
        // Copying into a local first leaves this object untouched if the copy throws, and lets
        // other be part of this one's own chain.
        KDException copy(other);
        *this = std::move(copy);
    }
    return *this;
}

KDException::~KDException() {
    // Unlink the chain iteratively so a long chain cannot exhaust the stack.
    std::unique_ptr<KDException> next = std::move(inner);
    while (next) next = std::move(next->inner);
    // The frames are a second chain, released the same way: each step detaches the rest before the
    // old node is freed.
    std::unique_ptr<_KDStack> frame = std::move(origin.next);
    while (frame) frame = std::move(frame->next);
}

void KDException::CopyFrom(const KDException& other) {
    // Passing true for isCopy keeps the trace from reporting the same exception again. Init copies
    // other.inner through the copy constructor, so the whole inner chain is duplicated, not
    // shared.
    Init(other.code, other.origin.file, other.origin.line, other.origin.function, other.name, other.inner.get(), true,
         other.httpStatus);
    httpHeaders = other.httpHeaders;
    httpBody = other.httpBody;
    serverCode = other.serverCode;
    serverMessage = other.serverMessage;
    serverTime = other.serverTime;
    // Init has just zeroed activityID and stamped the current time, so both must be restored after
    // it.
    activityID = other.activityID;
    time = other.time;
    message = other.message;
    // Starts at the second frame, since Init has already copied the origin itself.
    for (const _KDStack* f = other.origin.next.get(); f; f = f->next.get()) {
        AddStackTrace(f->file, f->line, f->function);
    }
}

void KDException::Init(KDExceptionCode c, const char* file, int line, const char* function, const char* codeName,
                       const KDException* wrapped, bool isCopy, int status) {
    // Copy the wrapped exception first: it may live inside this one's own chain.
    std::unique_ptr<KDException> wrappedCopy = wrapped ? std::make_unique<KDException>(*wrapped) : nullptr;
    activityID = 0;
    code = c;
    origin.function = function;
    origin.file = file;
    origin.line = line;
    origin.next.reset();
    name = codeName;
    time = ::time(nullptr);
    inner = std::move(wrappedCopy);
    httpStatus = status;
    if (!isCopy) KDTraceNewException(*this);
}

void KDException::AddStackTrace(const char* file, int line, const char* function) {
    // Walks to the empty link at the tail, so frames stay in the order they were added; CopyFrom
    // relies on this.
    std::unique_ptr<_KDStack>* slot = &origin.next;
    while (*slot) slot = &(*slot)->next;
    *slot = std::make_unique<_KDStack>();
    (*slot)->file = file;
    (*slot)->line = line;
    (*slot)->function = function;
}

std::unique_ptr<KDException> KDException::Copy() const { return std::make_unique<KDException>(*this); }

// The outermost match wins, this exception included. The pointer belongs to the chain and is valid
// only as long as the chain is.
const KDException* KDException::FindNestedException(KDExceptionCode c) const {
    for (const KDException* e = this; e; e = e->inner.get()) {
        if (e->code == c) return e;
    }
    return nullptr;
}

KDException* KDException::FindNestedException(KDExceptionCode c) {
    return const_cast<KDException*>(static_cast<const KDException*>(this)->FindNestedException(c));
}

bool KDException::IsConnectionException() const {
    // One match at any depth is enough: xFailed wrapping xSocketTimeout counts as a connection
    // exception.
    for (const KDException* e = this; e; e = e->inner.get()) {
        switch (e->code) {
            case xDNSLookupFailed:
            case xConnectFailed:
            case xSendDisconnected:
            case xRecvDisconnected:
            case xSocketTimeout:
            case xSSLConnectFailed:
            case xHTTPRequestFailed:
                return true;
            default:
                break;
        }
    }
    return false;
}

bool KDException::IsNonRetriableException() const {
    // Depth does not matter here either, so xConnectFailed wrapping xOperationAborted satisfies
    // both this and IsConnectionException; a caller asking both must decide which comes first.
    for (const KDException* e = this; e; e = e->inner.get()) {
        if (e->code == xOperationAborted || e->code == xUnknownEncryptionKey || e->code == xFileTooLarge) return true;
    }
    return false;
}

bool KDException::IsUnansweredException() const {
    if (IsConnectionException()) return true;
    // The status counts only together with xHTTPBadResult on the same exception: 503 answers true,
    // 500 does not.
    for (const KDException* e = this; e; e = e->inner.get()) {
        if (e->code == xHTTPBadResult && (e->httpStatus == 502 || e->httpStatus == 503 || e->httpStatus == 504))
            return true;
    }
    return false;
}

// fetch_add returns the old value, so the first ID is 1, distinct from the 0 that Init assigns,
// and concurrent callers get different IDs.
long KDException::AllocateExceptionActivityID() { return currentExceptionActivityID.fetch_add(1) + 1; }
