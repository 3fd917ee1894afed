// Provisional formatting engine and date texts: enough for the string and
// exception code to run; the full engine replaces this file.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/CStr.h"
#include "foundation/KFormat.h"

namespace {

// The spec is built at run time from checked characters only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void AppendPrintf(CStr& out, const std::string& spec, const KFormatArg& a) {
    char buf[512];
    int n = 0;
    switch (a.kind) {
        case KFormatArg::Kind::Double: n = std::snprintf(buf, sizeof buf, spec.c_str(), a.d); break;
        case KFormatArg::Kind::Pointer: n = std::snprintf(buf, sizeof buf, spec.c_str(), a.p); break;
        case KFormatArg::Kind::Unsigned: n = std::snprintf(buf, sizeof buf, spec.c_str(), a.u); break;
        default: n = std::snprintf(buf, sizeof buf, spec.c_str(), a.i); break;
    }
    if (n > 0) out.CoreAddChars(buf, static_cast<unsigned>(n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
}
#pragma GCC diagnostic pop

}  // namespace

void KFormatAppend(CStr& out, const char* format, const KFormatArg* args, size_t count) {
    size_t next = 0;
    const KFormatArg none{KFormatArg::Kind::Signed, {0}};
    auto take = [&]() -> const KFormatArg& { return next < count ? args[next++] : none; };
    for (const char* p = format; p && *p;) {
        const char* pct = std::strchr(p, '%');
        if (!pct) {
            out.AddString(p);
            return;
        }
        out.CoreAddChars(p, static_cast<unsigned>(pct - p));
        std::string flags;
        const char* q = pct + 1;
        while (*q && std::strchr("-+0 #*.123456789hlLI", *q)) flags += *q++;
        if (!*q) return;
        const char letter = *q;
        p = q + 1;
        if (letter == 's') {
            const KFormatArg& a = take();
            const char* s = a.kind == KFormatArg::Kind::Text ? (a.s ? a.s : "(null)") : "";
            size_t n = std::strlen(s);
            const size_t dot = flags.find('.');
            if (dot != std::string::npos) n = std::min<size_t>(n, std::strtoul(flags.c_str() + dot + 1, nullptr, 10));
            out.CoreAddChars(s, static_cast<unsigned>(n));
        } else if (std::strchr("cCdiouxX", letter)) {
            std::string clean;
            for (char c : flags) {
                if (!std::strchr("hlLI*", c)) clean += c;
            }
            const KFormatArg& a = take();
            const bool wide = flags.find('l') != std::string::npos || flags.find("I64") != std::string::npos;
            KFormatArg v = a;
            if (!wide) {
                if (std::strchr("di", letter)) v.i = static_cast<int>(a.i);
                else v.u = static_cast<unsigned>(a.u);
            }
            const char l = letter == 'C' ? 'c' : letter;
            if (std::strchr("di", letter)) v.kind = KFormatArg::Kind::Signed;
            else v.kind = KFormatArg::Kind::Unsigned;
            AppendPrintf(out, "%" + clean + "ll" + l, v);
        } else if (std::strchr("eEfgG", letter)) {
            AppendPrintf(out, "%" + flags + letter, take());
        } else if (letter == 'p') {
            KFormatArg a = take();
            a.kind = KFormatArg::Kind::Pointer;
            AppendPrintf(out, "%" + flags + letter, a);
        } else if (letter == '!') {
            const KFormatArg& a = take();
            if (a.kind == KFormatArg::Kind::Pointer && a.p) out.AddString(*static_cast<const CStr*>(a.p));
        } else if (letter == 'S') {
            CStr::ThrowNoUnicode();
        } else if (letter == 'n') {
            CStr::ThrowPgmError();
        } else {
            out.AddChar(letter);
        }
    }
}

CStr GetDateTimeString(time_t when) {
    struct tm local;
    char buf[64] = "";
    if (localtime_r(&when, &local)) {
        std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                      local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    }
    return CStr(buf);
}

int GetTimeZoneHoursFromGMT() {
    const time_t now = ::time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff / 3600);
}
