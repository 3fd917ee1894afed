#pragma once
// System-log notices: ident "kelvordiskserver", facility user, priority
// notice. Each notice opens the connection, writes and closes it, so a
// restarted system-log daemon loses only what was sent while it was away.
//
// The notices go through a replaceable sink so tests can capture them.
// Thread safety: NotifySysLog and SetSysLogSink may be called from any
// thread; a notice under way keeps its sink alive.
// Failures: none; a sink that throws is ignored.
#include <memory>

class KSysLogSink {
public:
    virtual ~KSysLogSink() = default;
    // Delivers one notice (already free of secrets).
    virtual void Notice(const char* text) = 0;
};

// The sink that writes to the system log.
std::shared_ptr<KSysLogSink> MakeSystemLogSink();

// Replaces the sink (null restores the system log); returns the previous one.
std::shared_ptr<KSysLogSink> SetSysLogSink(std::shared_ptr<KSysLogSink> sink);

// Sends one notice, with any secret it holds masked.
void NotifySysLog(const char* text);
