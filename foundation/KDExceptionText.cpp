// The three text forms of an exception chain.
#include "foundation/KDExceptionText.h"

#include <cstring>
#include <ctime>

#include "foundation/KDateText.h"

namespace {

// Code 9 and any exception holding an HTTP answer show the HTTP part.
bool ShowsHttpPart(const KDException& e) {
    return e.code == xHTTPBadResult || e.httpHeaders.NotEmpty() || e.serverCode.NotEmpty();
}

// Returns out, so a line of text can be built as one chain of calls that starts from a plain C
// string.
CStr& Add(CStr& out, const char* text) { return out.AddString(text); }

// Gives "file:line function". Throw sites pass an empty function, so their locations end in a
// blank after the line number, as in "a.cpp:12 ".
void AddLocation(CStr& out, const char* file, int line, const CStr& function) {
    Add(out, file).AddChar(':').AddInt(line).AddChar(' ').AddString(function);
}

// Appends the report of this one exception; FormatExceptionDetailed walks the inner chain.
void AddDetailed(CStr& out, const KDException& e) {
    Add(out, "Exception Code: ").AddString(e.name).AddString(" (").AddInt(e.code).AddString(")\n");
    const int zone = GetTimeZoneHoursFromGMT();
    // A negative offset brings its own minus sign, so only zero and above need the plus: -5 shows
    // as "(GMT-5)", 0 as "(GMT+0)".
    Add(out, "Time: ").AddString(GetDateTimeString(e.time)).AddString(zone < 0 ? " (GMT" : " (GMT+");
    out.AddInt(zone).AddString(")\n");
    if (e.message.NotEmpty()) Add(out, "Detailed Message: ").AddString(e.message).AddChar('\n');
    if (ShowsHttpPart(e)) {
        // The server's message is shown only together with a server code. Status, headers and body
        // follow in either case, unlike in the flat form.
        if (e.serverCode.NotEmpty()) {
            Add(out, "Server Error Code: ").AddString(e.serverCode).AddChar('\n');
            Add(out, "Detailed Server Message: ").AddString(e.serverMessage).AddChar('\n');
        }
        Add(out, "HTTP Result Code: ").AddInt(e.httpStatus).AddChar('\n');
        Add(out, "HTTP Headers:\n").AddString(e.httpHeaders).AddChar('\n');
        Add(out, "HTTP Body:\n").AddString(e.httpBody).AddChar('\n');
    }
    Add(out, "Error Location: ");
    // Only the raising site is cut to its bare file name; the "via" frames below show the path as
    // stored.
    AddLocation(out, ExtractSourceFileName(e.origin.file), e.origin.line, e.origin.function);
    out.AddChar('\n');
    for (const _KDStack* f = e.origin.next.get(); f; f = f->next.get()) {
        Add(out, "   via ");
        AddLocation(out, f->file, f->line, f->function);
        out.AddChar('\n');
    }
}

// asctime_r ends its text with a newline, which would break the one-line flat form, so it is cut
// off. If either call fails, the text made from buf still starts out empty.
CStr AscTime(time_t when) {
    struct tm local;
    char buf[64] = "";
    if (localtime_r(&when, &local) && asctime_r(&local, buf)) {
        const size_t n = std::strlen(buf);
        if (n && buf[n - 1] == '\n') buf[n - 1] = '\0';
    }
    return CStr(buf);
}

// Appends one exception as bracketed fields, for example "[ERROR]: [Code: xFailed] [Time: ...]
// [Message: no file] ". A null text or an empty message leaves its field out.
void AddFlat(CStr& out, ExceptionType type, const KDException& e, const char* text, bool withLocation) {
    Add(out, "[").AddString(type == etWarning ? "WARNING" : type == etError ? "ERROR" : "INFO").AddString("]: ");
    if (text) Add(out, "[").AddString(text).AddString("] ");
    Add(out, "[Code: ").AddString(e.name).AddString("] ");
    Add(out, "[Time: ").AddString(AscTime(e.time)).AddString("] ");
    if (e.message.NotEmpty()) Add(out, "[Message: ").AddString(e.message).AddString("] ");
    if (ShowsHttpPart(e)) {
        // With a server code, the code and message stand in for the raw answer; status, headers
        // and body appear only when there is none.
        if (e.serverCode.NotEmpty()) {
            Add(out, "[Server Code: ").AddString(e.serverCode).AddString("] [Server Message: ");
            out.AddString(e.serverMessage).AddChar(']');
        } else {
            Add(out, "[HTTP Code: ").AddInt(e.httpStatus).AddString("] [Headers: ").AddString(e.httpHeaders);
            out.AddString("] [Body: ").AddString(e.httpBody).AddChar(']');
        }
        if (out.NotEmpty()) out.Replace('\n', '|', 0);
    }
    if (withLocation) {
        // Raising site first, then the frames from oldest to newest, each closed by '|'.
        Add(out, "[Location: ");
        AddLocation(out, e.origin.file, e.origin.line, e.origin.function);
        out.AddChar('|');
        for (const _KDStack* f = e.origin.next.get(); f; f = f->next.get()) {
            AddLocation(out, f->file, f->line, f->function);
            out.AddChar('|');
        }
        out.AddChar(']');
    }
}

}  // namespace

// The banner and the caller's text come once, before the chain. A null e gives just these.
CStr FormatExceptionDetailed(ExceptionType type, const KDException* e, const char* text) {
    CStr out;
    Add(out, type == etWarning ? "Warning" : type == etError ? "Error" : "Informational");
    Add(out, " Details (Kelvor Disk Vantrel 3.32.0 Linux Console x64)\n------------------------\n");
    if (text) Add(out, text).AddChar('\n');
    for (; e; e = e->inner.get()) {
        AddDetailed(out, *e);
        // Tested before the loop steps on, so the separator stands only between two exceptions and
        // not after the last.
        if (e->inner) Add(out, "-- Inner Exception: --\n");
    }
    return out;
}

CStr FormatExceptionFlat(ExceptionType type, const KDException* e, const char* text, bool withLocation) {
    CStr out;
    // The type and the caller's text are repeated for each exception of the chain, and a null e
    // gives an empty string.
    for (; e; e = e->inner.get()) AddFlat(out, type, *e, text, withLocation);
    return out;
}

CStr FormatExceptionBasic(const KDException* e) {
    CStr out;
    for (; e; e = e->inner.get()) {
        out.AddString(e->name);
        if (e->message.NotEmpty()) Add(out, " - ").AddString(e->message);
        out.AddChar('\n');
    }
    return out;
}

// "/src/a.cpp" gives "a.cpp", and a path ending in '/' gives an empty string. The result points
// into path, so it lives no longer than path does.
const char* ExtractSourceFileName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void KelvorSubstitute(CStr&) {}

CStr KelvorSubstitute(const char* text) { return CStr(text); }

// Passes the message and each source path of the whole chain through the hook, changing the
// exception in place. Starting at the address of origin lets one loop cover the raising site and
// its appended frames.
void KelvorSubstitute(KDException* e) {
    for (; e; e = e->inner.get()) {
        KelvorSubstitute(e->message);
        for (_KDStack* f = &e->origin; f; f = f->next.get()) KelvorSubstitute(f->file);
    }
}
