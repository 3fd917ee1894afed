/*
 * Turns JSON text into a tree of values and answers look-ups on it. Document starts the descent:
 * Value picks a reader by the first character, and the object and array readers call Value again
 * for their contents, one level deeper. They share one cursor, pos_, and leave it just past what
 * they consumed, so the next step carries on from there. Look-ups by key scan the members in
 * document order, and Quote does the reverse job for strings.
 */
#include "tests/support/KDTestJson.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {
// Both look-up operators return a reference to this for missing entries; its static lifetime keeps
// chained look-ups valid.
const KDTestJson kNull;
// Caps the recursion so that deep nesting throws instead of exhausting the stack. The outermost
// value has depth 0, so 201 nested levels pass and the next one throws.
constexpr int kMaxDepth = 200;
}  // namespace

// Recursive-descent reader over one document.
class KDTestJsonParser {
public:
    explicit KDTestJsonParser(std::string_view text) : text_(text) {}

    KDTestJson Document() {
        KDTestJson v = Value(0);
        // White space may follow the value, but nothing else: "1 2" throws at offset 2.
        SkipSpace();
        if (pos_ != text_.size()) Fail("trailing text");
        return v;
    }

private:
    [[noreturn]] void Fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(pos_));
    }

    void SkipSpace() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }

    // Consumes word only on a full match and otherwise leaves pos_ alone, so Value can try the
    // literals in turn. It does not look at what follows: "truex" yields true, and the x is
    // rejected by whoever reads on.
    bool Literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    KDTestJson Value(int depth) {
        if (depth > kMaxDepth) Fail("nesting too deep");
        SkipSpace();
        if (pos_ >= text_.size()) Fail("unexpected end");
        KDTestJson v;
        // The first character decides the type. Whatever fits no other branch goes to Number,
        // which throws if it finds no number there.
        char c = text_[pos_];
        if (c == '{') {
            v.type_ = KDTestJson::Type::Object;
            ObjectBody(v, depth);
        } else if (c == '[') {
            v.type_ = KDTestJson::Type::Array;
            ArrayBody(v, depth);
        } else if (c == '"') {
            v.type_ = KDTestJson::Type::String;
            v.text_ = String();
        } else if (Literal("true")) {
            v.type_ = KDTestJson::Type::Bool;
            v.bool_ = true;
        } else if (Literal("false")) {
            // bool_ is false by default, and a new value is already null, so neither this branch
            // nor the next sets anything more.
            v.type_ = KDTestJson::Type::Bool;
        } else if (Literal("null")) {
        } else {
            v.type_ = KDTestJson::Type::Number;
            v.number_ = Number();
        }
        return v;
    }

    // Entered with pos_ on the '{'. The empty object is handled up front, so a key is required
    // after each comma and {"a":1,} fails.
    void ObjectBody(KDTestJson& v, int depth) {
        ++pos_;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return;
        }
        for (;;) {
            SkipSpace();
            if (pos_ >= text_.size() || text_[pos_] != '"') Fail("expected a key");
            std::string key = String();
            SkipSpace();
            if (pos_ >= text_.size() || text_[pos_] != ':') Fail("expected ':'");
            ++pos_;
            // Repeated keys are kept: {"a":1,"a":2} has Size 2, and a look-up of "a" finds 1.
            v.members_.emplace_back(std::move(key), Value(depth + 1));
            SkipSpace();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return;
            }
            Fail("expected ',' or '}'");
        }
    }

    // Entered with pos_ on the '['. A trailing comma fails here too, because in [1,] Value meets
    // the ']' where an element should start.
    void ArrayBody(KDTestJson& v, int depth) {
        ++pos_;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return;
        }
        for (;;) {
            v.items_.push_back(Value(depth + 1));
            SkipSpace();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return;
            }
            Fail("expected ',' or ']'");
        }
    }

    // Gathers the run of characters that can occur in a number and lets strtod judge it whole:
    // "1.5e3" gives 1500, while "1-2" is rejected because strtod stops at the minus.
    double Number() {
        size_t start = pos_;
        while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos)
            ++pos_;
        if (start == pos_) Fail("unexpected character");
        // strtod needs a terminated string, which a view does not promise, hence the copy.
        std::string digits(text_.substr(start, pos_ - start));
        char* end = nullptr;
        double d = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size()) Fail("bad number");
        return d;
    }

    // Shifts in four bits per digit, so "00e9" gives 0xE9. The length check up front keeps the
    // loop inside the text.
    unsigned Hex4() {
        if (pos_ + 4 > text_.size()) Fail("short \\u escape");
        unsigned cp = 0;
        for (int i = 0; i < 4; ++i) {
            char h = text_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
                cp |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
                cp |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                cp |= unsigned(h - 'A' + 10);
            else
                Fail("bad \\u escape");
        }
        return cp;
    }

    // Chooses the byte count by range and splits the code point into six-bit groups. U+00E9 takes
    // two bytes: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
    static void AppendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Serves keys as well as values. It is entered with pos_ on the opening quote and leaves it
    // after the closing one.
    std::string String() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) Fail("unterminated string");
            char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) Fail("unterminated escape");
            char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = Hex4();
                    // Characters above U+FFFF are written as two escapes. For D83D and DE00 the
                    // sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                        pos_ += 2;
                        unsigned low = Hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    Fail("bad escape");
            }
        }
    }

    // A view, not a copy: the caller's text must stay alive during parsing, while the finished
    // values own their strings.
    std::string_view text_;
    size_t pos_ = 0;
};

KDTestJson KDTestJson::Parse(std::string_view text) { return KDTestJsonParser(text).Document(); }

std::string KDTestJson::Quote(std::string_view s) {
    std::string out = "\"";
    // The unsigned type matters: as negative signed chars, bytes from 0x80 up would fall into the
    // c < 0x20 branch instead of passing through as UTF-8.
    for (unsigned char c : s) {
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
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

// Other types have no members and give 0, so this is not the length of a string.
size_t KDTestJson::Size() const { return type_ == Type::Array ? items_.size() : members_.size(); }

bool KDTestJson::Has(std::string_view key) const {
    for (const auto& m : members_)
        if (m.first == key) return true;
    return false;
}

const KDTestJson& KDTestJson::operator[](std::string_view key) const {
    for (const auto& m : members_)
        if (m.first == key) return m.second;
    return kNull;
}

// Only arrays fill items_, so an index into another type also reads as null.
const KDTestJson& KDTestJson::operator[](size_t index) const { return index < items_.size() ? items_[index] : kNull; }
