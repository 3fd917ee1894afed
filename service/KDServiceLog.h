#pragma once
// LogServiceMessage: the service's system-log lines (printf-style, one notice
// each through NotifySysLog, which masks secrets). Thread safety: any thread.

#include "foundation/CStr.h"
#include "foundation/KSysLog.h"

inline void LogServiceMessage(const char* text) { NotifySysLog(text); }

template <class A1, class... A>
void LogServiceMessage(const char* format, const A1& first, const A&... rest) {
    NotifySysLog(CStr::FormatStatic(format, first, rest...));
}
