#include "foundation/StartThreadHelper.h"

#include <cxxabi.h>
#include <openssl/crypto.h>

#include <memory>

#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

// Start record of one thread; the thread deletes it when its function returns.
struct _ThreadHelperData {
    void* (*function)(void*);  // the thread's function
    void* argument;            // its argument
    CStr name;                 // the thread's name, kept with the record only
};

// Shows the name in ps and debuggers; the kernel keeps at most 15 bytes.
void NameThisThread(const CStr& name) {
    char shortName[16];
    name.CopyTo(shortName, sizeof shortName);
    if (shortName[0]) pthread_setname_np(pthread_self(), shortName);
}

void* ThreadEntry(void* raw) {
    std::unique_ptr<_ThreadHelperData> data(static_cast<_ThreadHelperData*>(raw));
    NameThisThread(data->name);
    void* result = nullptr;
    try {
        result = data->function(data->argument);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds through here and must go on.
        OPENSSL_thread_stop();
        throw;
    } catch (...) {
        // Nothing may end the process from a worker thread, nor pass unseen.
        try {
            ReportThreadFailure(data->name.GetString(), "Error");
        } catch (...) {
        }
    }
    OPENSSL_thread_stop();
    return result;
}

}  // namespace

int StartThreadHelper(const char* name, pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*),
                      void* argument) {
    auto data = std::make_unique<_ThreadHelperData>();
    data->function = function;
    data->argument = argument;
    data->name = name;
    pthread_t local;
    const int rc = pthread_create(thread ? thread : &local, attributes, ThreadEntry, data.get());
    if (rc == 0) data.release();  // the thread owns it now
    return rc;
}

KDException ReportThreadFailure(const char* name, const char* text) {
    KDException e = KDExceptionFromCurrent(CStr::FormatStatic("the thread %s", name).GetString(), __FILE__, __LINE__);
    if (kelvorDebugLevel > 1) ExternDebugPrintExceptionText(etError, e, text);
    return e;
}

void JoinStartedThread(pthread_t thread) noexcept {
    if (pthread_equal(thread, pthread_self())) {
        pthread_detach(thread);
        return;
    }
    pthread_join(thread, nullptr);
}
