#include "foundation/KDebugLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDExceptionText.h"
#include "foundation/KDateText.h"
#include "foundation/KFastMutex.h"
#include "foundation/KRedact.h"
#include "foundation/KServiceHooks.h"
#include "foundation/KSysLog.h"
#include "foundation/UniqueFd.h"

std::atomic<int> kelvorDebugLevel{3};

namespace {

// Held by the print functions around each line, and around the path; recursive,
// since a trace report prints through ExternDebugPrint.
KFastMutex debugLock;

constexpr char kLogName[] = "kelvordiskserver.log";
constexpr char kSystemLogPath[] = "/var/log/kelvordiskserver.log";

// The debug log path, guarded by debugLock. Never destroyed: prints may come
// from other objects' destructors at exit.
struct PathState {
    CStr path;  // empty until first use, and after SetDebugLogPath(null)
};

PathState& ThePath() {
    static PathState* const state = new PathState;
    return *state;
}

// Creates every missing directory above the file name, outermost first.
void CreateParentDirectories(const CStr& path) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    CStr prefix;
    for (unsigned i = 1; i < path.GetLength(); ++i) {
        if (path[i] != '/') continue;
        path.GetLeft(i, prefix);
        if (calls.Mkdir(prefix.GetString(), 0700) != 0 && errno != EEXIST) return;
    }
}

// Runs one step of a report; a failing step must not stop the others.
template <class F>
void Quietly(F&& step) {
    try {
        step();
    } catch (...) {
    }
}

// Set while this thread writes a trace report, so that an exception made
// on the way is not traced again.
thread_local bool tracingException = false;

class TraceScope {
public:
    TraceScope() { tracingException = true; }
    ~TraceScope() { tracingException = false; }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

}  // namespace

CStr DebugLogPathFor(uid_t uid, const char* home) {
    if (uid == 0 || home == nullptr || *home == '\0') return CStr(kSystemLogPath);
    return CStr::FormatStatic("%s/.kelvordisk/%s", home, kLogName);
}

CStr GetDebugLogPath() {
    KAutoMutex guard(&debugLock);
    PathState& state = ThePath();
    if (state.path.IsEmpty()) state.path = DebugLogPathFor(getuid(), getenv("HOME"));
    return state.path;
}

void SetDebugLogPath(const char* path) {
    KAutoMutex guard(&debugLock);
    ThePath().path = path;
}

void AppendDebugLogLine(const char* text) {
    const CStr path = GetDebugLogPath();
    CreateParentDirectories(path);
    const UniqueFd file(
        FileSystemCalls::Current().Open(path.GetString(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
    if (!file) return;
    CStr line = GetLocalTimeText(time(nullptr));
    line += ": ";
    line += RedactSecrets(text);
    // One write per line: appends of concurrent writers never interleave.
    WriteAll(file.Get(), line.GetString(), line.GetLength());
}

int ExternDebugPrintText(const CStr& text) {
    Quietly([&] {
        CStr line = text;
        line += '\n';
        KelvorSubstitute(line);
        const CStr safe = RedactSecrets(line.GetString());
        KAutoMutex guard(&debugLock);
        if (kelvorDebugLevel.load() > 4) AppendDebugLogLine(safe.GetString());
        OnDebugPrint(safe.GetString());
    });
    return 0;
}

void ExternDebugPrintExceptionText(ExceptionType type, const KDException& e, const char* text) {
    KAutoMutex guard(&debugLock);
    const CStr safeText = RedactSecrets(text);
    if (kelvorDebugLevel.load() > 4) {
        Quietly([&] { AppendDebugLogLine(FormatExceptionDetailed(type, &e, text).GetString()); });
    }
    Quietly([&] { NotifySysLog(FormatExceptionBasic(&e).GetString()); });
    OnException(type, e, safeText.GetString());
    ServiceOnException(type, e, safeText.GetString());
}

void ExternDebugPrintCurrentException(ExceptionType type, const char* where, const char* text) noexcept {
    try {
        ExternDebugPrintExceptionText(type, KDExceptionFromCurrent(where, __FILE__, __LINE__), text);
    } catch (...) {
        // Not even the report could be made.
    }
}

void PrintExceptionText(ExceptionType type, const KDException& e, const char* text) {
    Quietly([&] {
        CStr report("\n--------EXCEPTION----------\nMessage: ");
        report += text;
        report += '\n';
        report += FormatExceptionDetailed(type, &e, nullptr);
        const CStr safe = RedactSecrets(report.GetString());
        std::fwrite(safe.GetString(), 1, safe.GetLength(), stdout);
        std::fflush(stdout);
    });
    Quietly([&] { NotifySysLog(FormatExceptionBasic(&e).GetString()); });
}

void KDTraceNewException(const KDException& e) {
    if (kelvorDebugLevel.load() <= 4 || tracingException) return;
    const TraceScope scope;
    Quietly([&] {
        KAutoMutex guard(&debugLock);
        const CStr form = FormatExceptionDetailed(etWarning, &e, "Exception thrown");
        ExternDebugPrint("%s", form);
    });
}
