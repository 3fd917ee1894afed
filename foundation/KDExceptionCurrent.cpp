/*
 * Turns whatever exception a catch block is handling into a KDException, by throwing it again and
 * sorting it by type in the handlers below.
 */
#include <exception>
#include <new>

#include "foundation/KDException.h"

namespace {

KDException Unexpected(const char* file, int line, const CStr& message) {
    return KDException(xFailed, file, line, "", "xFailed", nullptr, message.GetString());
}

}  // namespace

KDException KDExceptionFromCurrent(const char* where, const char* file, int line) {
    try {
        // The bare throw needs an exception in flight; without one the program ends in
        // std::terminate and none of these handlers runs.
        throw;
    } catch (const KDException& e) {
        KDException traced(e);
        traced.AddStackTrace(file, line, "");
        return traced;
    } catch (const std::bad_alloc&) {
        return Unexpected(file, line, CStr::FormatStatic("Out of memory in %s", where));
    } catch (const std::exception& e) {
        return Unexpected(file, line, CStr::FormatStatic("Unexpected exception in %s: %s", where, e.what()));
    } catch (...) {
        return Unexpected(file, line, CStr::FormatStatic("Unexpected exception in %s", where));
    }
}
