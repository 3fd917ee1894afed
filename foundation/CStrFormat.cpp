// The typed front end of Format and AppendFormat.
#include "foundation/CStr.h"

namespace {

bool PointsInto(const CStr& s, const void* p) {
    const char* c = static_cast<const char*>(p);
    return c && c >= s.GetString() && c <= s.GetString() + s.GetAllocLength();
}

// True when formatting in place could read this string while changing it.
bool ReadsItself(const CStr& s, const char* fmt, const KFormatArg* args, size_t count) {
    if (PointsInto(s, fmt)) return true;
    for (size_t i = 0; i < count; ++i) {
        const KFormatArg& a = args[i];
        if (a.kind == KFormatArg::Kind::Text && PointsInto(s, a.s)) return true;
        if (a.kind == KFormatArg::Kind::Pointer && (a.p == &s || PointsInto(s, a.p))) return true;
    }
    return false;
}

}  // namespace

CStr& CStr::FormatArgs(const char* fmt, const KFormatArg* args, size_t count, bool replace) {
    if (!ReadsItself(*this, fmt, args, count)) {
        if (replace) Empty();
        KFormatAppend(*this, fmt, args, count);
        return *this;
    }
    CStr scratch;
    KFormatAppend(scratch, fmt, args, count);
    if (replace) Empty();
    return AddString(scratch);
}
