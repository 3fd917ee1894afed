#include "foundation/KCallbackGuard.h"

#include <exception>
#include <new>

namespace {

std::unique_ptr<KDException> Unexpected(const char* file, int line, const CStr& message) {
    return std::make_unique<KDException>(xFailed, file, line, "", "xFailed", nullptr, message.GetString());
}

}  // namespace

void KCallbackGuard::Keep(const char* file, int line) noexcept {
    if (caught_) return;
    caught_ = true;
    try {
        try {
            throw;
        } catch (const KDException& e) {
            exception_ = e.Copy();
            exception_->AddStackTrace(file, line, "");
        } catch (const std::bad_alloc&) {
            exception_ = Unexpected(file, line, CStr::FormatStatic("Out of memory in %s", where_));
        } catch (const std::exception& e) {
            exception_ = Unexpected(file, line, CStr::FormatStatic("Unexpected exception in %s: %s", where_, e.what()));
        } catch (...) {
            exception_ = Unexpected(file, line, CStr::FormatStatic("Unexpected exception in %s", where_));
        }
    } catch (...) {
        exception_.reset();  // no memory left even for the copy: RethrowIfCaught says so
    }
}

void KCallbackGuard::RethrowIfCaught() {
    if (!caught_) return;
    std::unique_ptr<KDException> kept = std::move(exception_);
    caught_ = false;
    if (!kept) throw std::bad_alloc();
    throw KDException(std::move(*kept));
}

void KCallbackGuard::Clear() {
    caught_ = false;
    exception_.reset();
}
