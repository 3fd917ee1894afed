#include "service/xmlrpc/KXRSerializer.h"

#include <cstring>

#include "foundation/KXMLEscape.h"

void KXRSerializer::StructStart() { Literal("<struct>"); }
void KXRSerializer::StructEnd() { Literal("</struct>"); }

void KXRSerializer::StructStartMember(const char* name) {
    Literal("<member><name>");
    if (name) {
        const size_t length = strlen(name);
        Room(length);
        out_->CoreAddChars(name, static_cast<unsigned>(length));
    }
    Literal("</name><value>");
}

void KXRSerializer::StructEndMember() { Literal("</value></member>"); }
void KXRSerializer::ArrayStart() { Literal("<array><data>"); }
void KXRSerializer::ArrayEnd() { Literal("</data></array>"); }
void KXRSerializer::ValueStart() { Literal("<value>"); }
void KXRSerializer::ValueEnd() { Literal("</value>"); }

void KXRSerializer::Value(const char* text, bool wrap) {
    if (wrap) ValueStart();
    Literal("<string>");
    if (text) {
        const size_t length = strlen(text);
        Room(length);
        AppendXMLValue(*out_, text, length);
    }
    Literal("</string>");
    if (wrap) ValueEnd();
}

void KXRSerializer::Value(bool value, bool wrap) {
    if (wrap) ValueStart();
    Literal(value ? "<boolean>1</boolean>" : "<boolean>0</boolean>");
    if (wrap) ValueEnd();
}

void KXRSerializer::Value(int value, bool wrap) {
    if (wrap) ValueStart();
    Literal("<int>");
    Room(12);
    out_->AddInt(value);
    Literal("</int>");
    if (wrap) ValueEnd();
}

void KXRSerializer::Value(int64_t value, bool wrap) {
    if (wrap) ValueStart();
    Literal("<string>_i8:");
    Room(21);
    out_->AddInt64(value);
    Literal("</string>");
    if (wrap) ValueEnd();
}

void KXRSerializer::StructMember(const char* name, bool value) {
    StructStartMember(name);
    Value(value);
    StructEndMember();
}

void KXRSerializer::StructMember(const char* name, int value) {
    StructStartMember(name);
    Value(value);
    StructEndMember();
}

void KXRSerializer::StructMember(const char* name, int64_t value) {
    StructStartMember(name);
    Value(value);
    StructEndMember();
}

void KXRSerializer::StructMember(const char* name, const char* text) {
    StructStartMember(name);
    Value(text);
    StructEndMember();
}
