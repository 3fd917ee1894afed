#include "foundation/KRedact.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr char kMask[] = "[redacted]";

constexpr std::string_view kSecretWords[] = {
    "password", "passwd", "pwd", "secret", "token", "signature", "ticket", "credential", "authorization", "cookie",
};

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

bool SameNoCase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != lowerB[i]) return false;
    }
    return true;
}

bool ContainsNoCase(std::string_view text, std::string_view lowerWord) {
    for (size_t i = 0; i + lowerWord.size() <= text.size(); ++i) {
        if (SameNoCase(text.substr(i, lowerWord.size()), lowerWord)) return true;
    }
    return false;
}

// Index of the first byte at or after from that is one of stops (or the end).
size_t SkipUntil(std::string_view text, size_t from, const char* stops) {
    while (from < text.size() && std::strchr(stops, text[from]) == nullptr) ++from;
    return from;
}

// The three shapes a secret value can follow its name in; each returns where
// the value ends (the caller copies nothing of it).
size_t HeaderValueEnd(std::string_view text, size_t valueStart) { return SkipUntil(text, valueStart, "\r\n|]"); }
size_t QueryValueEnd(std::string_view text, size_t valueStart) {
    return SkipUntil(text, valueStart, "&;, \t\r\n\"'<>|]");
}
size_t ElementValueEnd(std::string_view text, size_t valueStart) { return SkipUntil(text, valueStart, "<"); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipBlanks(std::string_view text, size_t from) {
    while (from < text.size() && IsBlank(text[from])) ++from;
    return from;
}

// Appends a value's text, masked unless it is blank or masked already.
void AppendMasked(std::string_view value, std::string& out) {
    if (SkipBlanks(value, 0) == value.size() || value == kMask) {
        out.append(value);
    } else {
        out.append(kMask);
    }
}

// An XML-RPC member named like a secret, "<name>password</name><value>...":
// the text inside its value is masked at any depth, the tags and the names of
// nested members stay. Appends
// the member up to the end of its value and returns where to go on, or 0
// when the text at start is no such member.
size_t CopyMember(std::string_view text, size_t start, std::string& out) {
    constexpr std::string_view kName = "<name>", kNameEnd = "</name>", kValue = "<value>", kValueEnd = "</value>";
    if (text.substr(start, kName.size()) != kName) return 0;
    const size_t nameStart = start + kName.size();
    const size_t nameEnd = text.find(kNameEnd, nameStart);
    if (nameEnd == text.npos) return 0;
    std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    const size_t first = SkipBlanks(name, 0);
    name = name.substr(first);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    if (name.find('<') != name.npos || !IsSecretName(name)) return 0;
    const size_t value = SkipBlanks(text, nameEnd + kNameEnd.size());
    if (text.substr(value, kValue.size()) != kValue) return 0;
    size_t at = value + kValue.size();
    out.append(text.substr(start, at - start));
    std::string_view tag = kValue;
    for (int depth = 1; at < text.size() && depth > 0;) {
        if (text[at] != '<') {
            const size_t next = SkipUntil(text, at, "<");
            if (tag == kName) {
                out.append(text.substr(at, next - at));  // names of nested members stay
            } else {
                AppendMasked(text.substr(at, next - at), out);
            }
            at = next;
            continue;
        }
        const size_t close = SkipUntil(text, at, ">");
        tag = text.substr(at, close + 1 - at);
        if (tag == kValue) ++depth;
        if (tag == kValueEnd) --depth;
        out.append(tag);
        at = close + 1;
    }
    return at;
}

// Handles the name at [start, end). Appends what to keep to out and returns
// the index to continue from.
size_t CopyName(std::string_view text, size_t start, size_t end, std::string& out) {
    out.append(text.substr(start, end - start));
    if (end >= text.size() || !IsSecretName(text.substr(start, end - start))) return end;
    const char next = text[end];
    size_t valueStart = end + 1;
    size_t valueEnd = 0;
    if (start > 0 && text[start - 1] == '<') {
        // An element, perhaps with attributes: the value follows its '>'.
        const size_t close = SkipUntil(text, end, "<>\n");
        if (close >= text.size() || text[close] != '>' || text[close - 1] == '/') return end;
        valueStart = close + 1;
        valueEnd = ElementValueEnd(text, valueStart);
    } else if (next == ':') {
        while (valueStart < text.size() && (text[valueStart] == ' ' || text[valueStart] == '\t')) {
            ++valueStart;
        }
        valueEnd = HeaderValueEnd(text, valueStart);
    } else if (next == '=' ||
               (IsBlank(next) && SkipBlanks(text, end) < text.size() && text[SkipBlanks(text, end)] == '=')) {
        // A query value, or an attribute's value in quotes (blanks allowed around '=').
        const size_t equals = SkipBlanks(text, end);
        const size_t quote = SkipBlanks(text, equals + 1);
        if (quote < text.size() && (text[quote] == '"' || text[quote] == '\'')) {
            valueStart = quote + 1;
            const char stop[] = {text[quote], '\0'};
            valueEnd = SkipUntil(text, valueStart, stop);
        } else if (equals != end) {
            return end;  // "name = value" without quotes is prose, not a setting
        } else {
            valueEnd = QueryValueEnd(text, valueStart);
        }
    } else {
        return end;
    }
    out.append(text.substr(end, valueStart - end));
    // A value masked before stays as it is, so masking twice changes nothing.
    const std::string_view mask(kMask);
    if (text.substr(valueStart, mask.size()) == mask) {
        out.append(mask);
        return valueStart + mask.size();
    }
    if (valueEnd > valueStart) out.append(kMask);
    return valueEnd;
}

}  // namespace

bool IsSecretName(std::string_view name) {
    for (std::string_view word : kSecretWords) {
        if (ContainsNoCase(name, word)) return true;
    }
    if (SameNoCase(name, "sig")) return true;
    const bool endsInKey = name.size() > 3 && SameNoCase(name.substr(name.size() - 3), "key");
    return endsInKey && !ContainsNoCase(name, "access") && !ContainsNoCase(name, "public");
}

CStr RedactSecrets(const char* text) {
    if (text == nullptr) return CStr();
    const std::string_view in(text);
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] == '<') {
            const size_t next = CopyMember(in, i, out);
            if (next != 0) {
                i = next;
                continue;
            }
        }
        if (!IsNameChar(in[i])) {
            out.push_back(in[i++]);
            continue;
        }
        size_t end = i;
        while (end < in.size() && IsNameChar(in[end])) ++end;
        i = CopyName(in, i, end, out);
    }
    if (out.size() == in.size() && out == in) return CStr(text);
    return CStr(out.c_str());
}
