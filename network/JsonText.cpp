/*
 * Builds the escaped copy byte by byte in a single pass up to the terminating null.
 */
#include "network/JsonText.h"

CStr JsonEscape(const char* text) {
    CStr out;
    if (text == nullptr) return out;
    for (const char* p = text; *p; ++p) {
        // Where char is signed, UTF-8 bytes would be negative and pass the test for control
        // characters below.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20)
                    out.AppendFormat("\\u%04x", unsigned(c));
                else
                    out += static_cast<char>(c);
        }
    }
    return out;
}
