#pragma once
// The debug log: debug lines and exception reports, the debug log file and
// the trace of every new exception.
//
// Levels: a call site prints only when kelvorDebugLevel is above its own
// threshold (above 1: always visible failures; above 2: errors, warnings and
// notable events, seen at the default 3; above 3: detail of normal work;
// above 4: tracing, which also writes the debug log file and reports every
// exception when it is made).
//
// Where reports go: every debug line and exception report reaches the
// registered event hooks (KServiceHooks.h); exception reports also go to the
// system log (KSysLog.h) and the service reporter; at trace level both are
// appended to the file. Secrets are masked on every path (KRedact.h).
//
// Thread safety: the print functions hold the log's own lock around each
// line, so lines of different threads never interleave; a caller that prints
// several lines that belong together builds them into one text and prints it
// once. Lock order: the log's lock before any lock taken by a hook.
// Failures: none toward the caller; a file that cannot be written is skipped.
#include <sys/types.h>

#include <atomic>

#include "foundation/CStr.h"
#include "foundation/KDException.h"

// Verbosity, 3 at start; read without a lock at every print.
extern std::atomic<int> kelvorDebugLevel;

// Prints one finished debug line: appends a newline, writes it to the file
// above level 4 and hands it to the event hooks. Returns 0.
int ExternDebugPrintText(const CStr& text);

template <class... A>
int ExternDebugPrint(const char* format, const A&... args) {
    return ExternDebugPrintText(CStr::FormatStatic(format, args...));
}

// Reports an exception with the caller's text: above level 4 its detailed form
// to the file, its basic form to the system log, then the event hook and the
// service reporter.
void ExternDebugPrintExceptionText(ExceptionType type, const KDException& e, const char* text);

template <class... A>
void ExternDebugPrintException(ExceptionType type, const KDException& e, const char* format, const A&... args) {
    ExternDebugPrintExceptionText(type, e, CStr::FormatStatic(format, args...).GetString());
}

// Inside a catch block only: reports the exception being handled, of any
// type, as KDExceptionFromCurrent makes it (where: what failed, for one that
// is no KDException), with text. Never throws: for the places that must let
// nothing out (destructors, roll-backs, thread ends). The caller tests the level.
void ExternDebugPrintCurrentException(ExceptionType type, const char* where, const char* text) noexcept;

// Writes the exception banner, the text and the detailed form to standard
// output, then the basic form to the system log.
void PrintExceptionText(ExceptionType type, const KDException& e, const char* text);

template <class... A>
void PrintException(ExceptionType type, const KDException& e, const char* format, const A&... args) {
    PrintExceptionText(type, e, CStr::FormatStatic(format, args...).GetString());
}

// The debug log path: the path set with SetDebugLogPath, else the rule of
// DebugLogPathFor for this process, computed once.
CStr GetDebugLogPath();

// Points the debug log elsewhere (tests, service options); null or empty
// returns to the rule.
void SetDebugLogPath(const char* path);

// The rule: "/var/log/kelvordiskserver.log" for user id 0 or without a home
// directory (null or empty), else "<home>/.kelvordisk/kelvordiskserver.log".
CStr DebugLogPathFor(uid_t uid, const char* home);

// Appends "HH:MM:SS: " and the text to the debug log file in one write,
// creating missing directories (mode 0700) and the file (mode 0600). The
// file is opened for each write, never through a symbolic link.
void AppendDebugLogLine(const char* text);
