#include "xmlrpc/KXRSerializer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/KXMLEscape.h"

namespace {

// The text of one serializer call, gathered on the stack and appended to the
// string at once: appending to a CStr costs far more per call than per byte.
// A piece that does not fit, or a text that needs escaping, goes the long way.
// Callers end with Flush (never a destructor: appending may throw).
class Piece {
public:
    explicit Piece(CStr& out) : out_(out) {}

    template <size_t N>
    void Lit(const char (&text)[N]) {
        Bytes(text, N - 1);
    }
    void Bytes(const char* text, size_t length) {
        if (length > sizeof(buffer_) - used_) {
            Flush();
            if (length > sizeof(buffer_)) {
                out_.CoreAddChars(text, static_cast<unsigned>(length));
                return;
            }
        }
        memcpy(buffer_ + used_, text, length);
        used_ += length;
    }
    template <class Int>
    void Number(Int value) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        Bytes(digits, static_cast<size_t>(end - digits));
    }
    // Escaped string text.
    void Text(const char* text) {
        if (!text) return;
        const size_t length = strlen(text);
        if (!NeedsXMLEncode(text, length)) return Bytes(text, length);
        Flush();
        AppendXMLValue(out_, text, length);
    }
    void Flush() {
        if (used_ == 0) return;
        // Doubling once the text is large: a listing of many megabytes is
        // copied about once in total instead of again every 50 percent.
        const unsigned length = out_.GetLength();
        const uint64_t need = uint64_t{length} + used_;
        if (need > out_.GetAllocLength())
            out_.GrowTo(static_cast<unsigned>(
                std::min<uint64_t>(std::max<uint64_t>(need, uint64_t{length} * 2), CStr::MaxLength)));
        // Written in place: one buffer call and a copy instead of an insertion.
        char* text = out_.GetBuffer(static_cast<int>(need));
        memcpy(text + length, buffer_, used_);
        out_.ReleaseBuffer(static_cast<int>(need));
        used_ = 0;
    }

private:
    CStr& out_;         // the serializer's string
    char buffer_[480];  // the piece so far
    size_t used_ = 0;   // bytes in buffer_
};

template <size_t N>
void Literal(CStr& out, const char (&text)[N]) {
    Piece p(out);
    p.Lit(text);
    p.Flush();
}

}  // namespace

void KXRSerializer::StructStart() { Literal(*out_, "<struct>"); }
void KXRSerializer::StructEnd() { Literal(*out_, "</struct>"); }

void KXRSerializer::StructStartMember(const char* name) {
    Piece p(*out_);
    p.Lit("<member><name>");
    if (name) p.Bytes(name, strlen(name));
    p.Lit("</name><value>");
    p.Flush();
}

void KXRSerializer::StructEndMember() { Literal(*out_, "</value></member>"); }
void KXRSerializer::ArrayStart() { Literal(*out_, "<array><data>"); }
void KXRSerializer::ArrayEnd() { Literal(*out_, "</data></array>"); }
void KXRSerializer::ValueStart() { Literal(*out_, "<value>"); }
void KXRSerializer::ValueEnd() { Literal(*out_, "</value>"); }

namespace {

// One value, optionally wrapped in "<value>".."</value>", optionally as a whole member.
template <class Write>
void Emit(CStr& out, const char* memberName, bool wrap, Write&& write) {
    Piece p(out);
    if (memberName) {
        p.Lit("<member><name>");
        p.Bytes(memberName, strlen(memberName));
        p.Lit("</name><value>");
    } else if (wrap) {
        p.Lit("<value>");
    }
    write(p);
    if (memberName)
        p.Lit("</value></member>");
    else if (wrap)
        p.Lit("</value>");
    p.Flush();
}

void StringValue(Piece& p, const char* text) {
    p.Lit("<string>");
    p.Text(text);
    p.Lit("</string>");
}
void BoolValue(Piece& p, bool value) { p.Lit(value ? "<boolean>1</boolean>" : "<boolean>0</boolean>"); }
void IntValue(Piece& p, int value) {
    p.Lit("<int>");
    p.Number(value);
    p.Lit("</int>");
}
void Int64Value(Piece& p, int64_t value) {
    p.Lit("<string>_i8:");
    p.Number(value);
    p.Lit("</string>");
}

}  // namespace

void KXRSerializer::Value(const char* text, bool wrap) {
    Emit(*out_, nullptr, wrap, [&](Piece& p) { StringValue(p, text); });
}
void KXRSerializer::Value(bool value, bool wrap) {
    Emit(*out_, nullptr, wrap, [&](Piece& p) { BoolValue(p, value); });
}
void KXRSerializer::Value(int value, bool wrap) {
    Emit(*out_, nullptr, wrap, [&](Piece& p) { IntValue(p, value); });
}
void KXRSerializer::Value(int64_t value, bool wrap) {
    Emit(*out_, nullptr, wrap, [&](Piece& p) { Int64Value(p, value); });
}

void KXRSerializer::StructMember(const char* name, bool value) {
    Emit(*out_, name ? name : "", false, [&](Piece& p) { BoolValue(p, value); });
}
void KXRSerializer::StructMember(const char* name, int value) {
    Emit(*out_, name ? name : "", false, [&](Piece& p) { IntValue(p, value); });
}
void KXRSerializer::StructMember(const char* name, int64_t value) {
    Emit(*out_, name ? name : "", false, [&](Piece& p) { Int64Value(p, value); });
}
void KXRSerializer::StructMember(const char* name, const char* text) {
    Emit(*out_, name ? name : "", false, [&](Piece& p) { StringValue(p, text); });
}
