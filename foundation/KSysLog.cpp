/*
 * Masks each notice and hands it to the current sink, which is the system log unless SetSysLogSink
 * put in another. The slot's mutex covers only the pointer, so a slow sink does not block a
 * replacement.
 */
#include "foundation/KSysLog.h"

#include <syslog.h>

#include <mutex>

#include "foundation/KRedact.h"

namespace {

class SystemLogSink : public KSysLogSink {
public:
    void Notice(const char* text) override {
        // openlog/syslog/closelog share one connection per process.
        static std::mutex connection;
        std::lock_guard<std::mutex> guard(connection);
        openlog("kelvordiskserver", 0, LOG_USER);
        // The text is an argument, not the format, so a percent sign in it stays literal.
        syslog(LOG_NOTICE, "%s", text);
        closelog();
    }
};

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<KSysLogSink> sink = MakeSystemLogSink();  // never null
};

// Never destroyed: notices may come from other objects' destructors at exit.
SinkSlot& TheSlot() {
    static SinkSlot* const slot = new SinkSlot;
    return *slot;
}

}  // namespace

std::shared_ptr<KSysLogSink> MakeSystemLogSink() { return std::make_shared<SystemLogSink>(); }

std::shared_ptr<KSysLogSink> SetSysLogSink(std::shared_ptr<KSysLogSink> sink) {
    if (!sink) sink = MakeSystemLogSink();
    std::lock_guard<std::mutex> guard(TheSlot().mutex);
    // After the swap, sink holds the previous one, ready to return.
    TheSlot().sink.swap(sink);
    return sink;
}

void NotifySysLog(const char* text) {
    std::shared_ptr<KSysLogSink> sink;
    {
        std::lock_guard<std::mutex> guard(TheSlot().mutex);
        sink = TheSlot().sink;
    }
    try {
        // Masking runs inside the try, so its failure is dropped too.
        sink->Notice(RedactSecrets(text).GetString());
    } catch (...) {
    }
}
