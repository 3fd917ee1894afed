// The string formatting engine behind CStr::Format, AppendFormat and
// FormatStatic. It follows printf except where the string type's callers
// rely on its own rules: "%s" ignores width and flags, "I64" selects a 64-bit
// argument, "%!" appends a whole CStr (inner NULs included), unknown letters
// are copied, "%n" and "%S" are program errors.
//
// Every conversion is measured before it is written, so no width, precision
// or value is limited by a scratch area. The result is built in a local
// buffer and appended to the target once, so an argument that points into
// the target's own text stays valid for the whole call.
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KFormat.h"
#include "foundation/KFormatScratch.h"

namespace {

// One conversion spec after collection: the flags, width, precision and
// length characters the caller wrote, in canonical order.
struct ConversionSpec {
    char flags[6] = {};        // each of "-+ #0" at most once, NUL-terminated
    int flagCount = 0;         // bytes used in flags
    long long width = -1;      // -1: none given
    long long precision = -1;  // -1: none given
    int shortCount = 0;        // number of 'h' (passed on to printf)
    bool wide = false;         // "l", "ll" or "I64": a 64-bit argument
};

constexpr const char kSpecChars[] = "-+0 #*.123456789hlLI";
// A spec (with its leading '%') that reaches this length is a program error.
constexpr size_t kMaxSpecLength = 254;

[[noreturn]] void ProgramError() { CStr::ThrowPgmError(); }

void AddFlag(ConversionSpec& spec, char c) {
    if (std::memchr(spec.flags, c, static_cast<size_t>(spec.flagCount)) == nullptr) {
        spec.flags[spec.flagCount++] = c;
    }
}

// Accumulates a decimal number; anything printf cannot take is an error.
void AddDigit(long long& number, char c) {
    if (number < 0) number = 0;
    number = number * 10 + (c - '0');
    if (number > INT_MAX) ProgramError();
}

// Reads the collected characters in printf's order: flags, width,
// '.' precision, length. A '*' takes no argument and is skipped; characters
// out of place are ignored.
ConversionSpec ParseSpec(const char* chars, size_t count) {
    ConversionSpec spec;
    enum class Stage { Flags, Width, Precision, Length } stage = Stage::Flags;
    for (size_t i = 0; i < count; ++i) {
        const char c = chars[i];
        if (stage == Stage::Flags && std::strchr("-+ #0", c) != nullptr) {
            AddFlag(spec, c);
            continue;
        }
        if (stage == Stage::Flags) stage = Stage::Width;
        const bool digit = c >= '0' && c <= '9';
        if (stage == Stage::Width && (digit || c == '*')) {
            if (digit) AddDigit(spec.width, c);
            continue;
        }
        if ((stage == Stage::Width) && c == '.') {
            stage = Stage::Precision;
            spec.precision = 0;
            continue;
        }
        if (stage == Stage::Precision && (digit || c == '*')) {
            if (digit) AddDigit(spec.precision, c);
            continue;
        }
        stage = Stage::Length;
        if (c == 'h') {
            ++spec.shortCount;
        } else if (c == 'l') {
            spec.wide = true;
        } else if (c == 'I' && i + 2 < count && chars[i + 1] == '6' && chars[i + 2] == '4') {
            spec.wide = true;
            i += 2;
        }
    }
    if (spec.wide) spec.shortCount = 0;
    return spec;
}

// Writes the canonical printf format for one conversion into out (at least
// 40 bytes): '%', flags, width, precision, length and the letter.
void BuildPrintfFormat(const ConversionSpec& spec, bool withLength, char letter, char* out) {
    char* p = out;
    *p++ = '%';
    std::memcpy(p, spec.flags, static_cast<size_t>(spec.flagCount));
    p += spec.flagCount;
    char* const end = out + 40;
    if (spec.width >= 0) p = std::to_chars(p, end, spec.width).ptr;
    if (spec.precision >= 0) {
        *p++ = '.';
        p = std::to_chars(p, end, spec.precision).ptr;
    }
    if (withLength) {
        if (spec.wide) {
            *p++ = 'l';
            *p++ = 'l';
        }
        for (int i = 0; i < spec.shortCount && i < 2; ++i) *p++ = 'h';
    }
    *p++ = letter;
    *p = '\0';
}

// Runs snprintf with a format built at run time: measure first, then write
// straight into the scratch buffer at its exact size.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
void AppendPrintf(KFormatScratch& out, const char* format, T value) {
    char probe[128];
    const int n = std::snprintf(probe, sizeof probe, format, value);
    if (n < 0) ProgramError();
    const auto length = static_cast<size_t>(n);
    if (length < sizeof probe) {
        out.Append(probe, length);
        return;
    }
    char* dst = out.Extend(length + 1);
    std::snprintf(dst, length + 1, format, value);
    out.Shrink(1);  // drop the terminator snprintf wrote
}
#pragma GCC diagnostic pop

// The integer value of an argument as its raw 64 bits.
unsigned long long IntegerBits(const KFormatArg& arg) {
    switch (arg.kind) {
        case KFormatArg::Kind::Signed:
            return static_cast<unsigned long long>(arg.i);
        case KFormatArg::Kind::Unsigned:
            return arg.u;
        case KFormatArg::Kind::Pointer:
            return reinterpret_cast<uintptr_t>(arg.p);
        default:
            ProgramError();
    }
}

double DoubleValue(const KFormatArg& arg) {
    switch (arg.kind) {
        case KFormatArg::Kind::Double:
            return arg.d;
        case KFormatArg::Kind::Signed:
            return static_cast<double>(arg.i);
        case KFormatArg::Kind::Unsigned:
            return static_cast<double>(arg.u);
        default:
            ProgramError();
    }
}

const void* PointerValue(const KFormatArg& arg) {
    if (arg.kind == KFormatArg::Kind::Text) return arg.s;
    if (arg.kind == KFormatArg::Kind::Pointer) return arg.p;
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(IntegerBits(arg)));
}

bool IsPlain(const ConversionSpec& spec) {
    return spec.flagCount == 0 && spec.width < 0 && spec.precision < 0 && spec.shortCount == 0;
}

void AppendInteger(KFormatScratch& out, const ConversionSpec& spec, char letter, const KFormatArg& arg) {
    const unsigned long long bits = IntegerBits(arg);
    const bool isSigned = letter == 'd' || letter == 'i';
    if (IsPlain(spec) && (isSigned || letter == 'u')) {
        char digits[24];
        std::to_chars_result r{};
        if (isSigned) {
            r = spec.wide ? std::to_chars(digits, digits + sizeof digits, static_cast<long long>(bits))
                          : std::to_chars(digits, digits + sizeof digits, static_cast<int>(bits));
        } else {
            r = spec.wide ? std::to_chars(digits, digits + sizeof digits, bits)
                          : std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(bits));
        }
        out.Append(digits, static_cast<size_t>(r.ptr - digits));
        return;
    }
    char format[40];
    BuildPrintfFormat(spec, true, letter, format);
    if (spec.wide) {
        if (isSigned) {
            AppendPrintf(out, format, static_cast<long long>(bits));
        } else {
            AppendPrintf(out, format, bits);
        }
    } else if (isSigned) {
        AppendPrintf(out, format, static_cast<int>(bits));
    } else {
        AppendPrintf(out, format, static_cast<unsigned>(bits));
    }
}

void AppendChar(KFormatScratch& out, const ConversionSpec& spec, const KFormatArg& arg) {
    // The byte alone: no wide-character form, whatever the length prefix.
    const auto byte = static_cast<unsigned char>(IntegerBits(arg));
    if (spec.flagCount == 0 && spec.width < 0) {
        out.Append(reinterpret_cast<const char*>(&byte), 1);
        return;
    }
    ConversionSpec plain = spec;
    plain.precision = -1;
    char format[40];
    BuildPrintfFormat(plain, false, 'c', format);
    AppendPrintf(out, format, static_cast<int>(byte));
}

// The text of a "%s" argument, null for a null pointer. Only texts qualify:
// any other pointer (a CStr* meant for "%!", a buffer of unsigned char) is a
// program error rather than a read of whatever it points at.
const char* TextPointer(const KFormatArg& arg) {
    switch (arg.kind) {
        case KFormatArg::Kind::Text:
            return arg.s;
        case KFormatArg::Kind::Pointer:
            if (arg.p == nullptr) return nullptr;
            ProgramError();
        case KFormatArg::Kind::Signed:
        case KFormatArg::Kind::Unsigned:
            if (IntegerBits(arg) == 0) return nullptr;  // a literal NULL
            ProgramError();
        default:
            ProgramError();
    }
}

void AppendText(KFormatScratch& out, const ConversionSpec& spec, const KFormatArg& arg) {
    const char* text = TextPointer(arg);
    if (text == nullptr) text = "(null)";
    size_t length = 0;
    if (spec.precision >= 0) {
        // Never read past the precision: the text need not be terminated there.
        const void* nul = std::memchr(text, '\0', static_cast<size_t>(spec.precision));
        length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : static_cast<size_t>(spec.precision);
    } else {
        length = std::strlen(text);
    }
    out.Append(text, length);
}

void AppendWholeString(KFormatScratch& out, const KFormatArg& arg) {
    if (arg.kind == KFormatArg::Kind::Pointer) {
        const auto* str = static_cast<const CStr*>(arg.p);
        if (str == nullptr) {
            out.Append("(null)", 6);
        } else {
            out.Append(str->GetString(), str->GetLength());
        }
        return;
    }
    // A CStr handed over by value arrives as its text.
    const char* text = TextPointer(arg);
    if (text == nullptr) text = "(null)";
    out.Append(text, std::strlen(text));
}

// Hands out the arguments in order; running out is a program error.
class ArgumentReader {
public:
    ArgumentReader(const KFormatArg* args, size_t count) : args_(args), count_(count) {}
    const KFormatArg& Next() {
        if (next_ >= count_) ProgramError();
        return args_[next_++];
    }

private:
    const KFormatArg* args_;  // the caller's arguments
    size_t count_;            // how many there are
    size_t next_ = 0;         // index of the next one to take
};

// One conversion behind a '%'. Returns the format position after it, or
// null when the format ended inside the conversion.
const char* FmtOneValue(KFormatScratch& out, const char* format, ArgumentReader& args) {
    const char* start = format;
    while (*format != '\0' && std::strchr(kSpecChars, *format) != nullptr) {
        if (static_cast<size_t>(format - start) + 2 >= kMaxSpecLength) ProgramError();
        ++format;
    }
    const char letter = *format;
    if (letter == '\0') return nullptr;
    const ConversionSpec spec = ParseSpec(start, static_cast<size_t>(format - start));
    switch (letter) {
        case 's':
            AppendText(out, spec, args.Next());
            break;
        case 'c':
        case 'C':
            AppendChar(out, spec, args.Next());
            break;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            AppendInteger(out, spec, letter, args.Next());
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            char printfFormat[40];
            BuildPrintfFormat(spec, false, letter, printfFormat);
            AppendPrintf(out, printfFormat, DoubleValue(args.Next()));
            break;
        }
        case 'p': {
            char printfFormat[40];
            BuildPrintfFormat(spec, false, 'p', printfFormat);
            AppendPrintf(out, printfFormat, PointerValue(args.Next()));
            break;
        }
        case '!':
            AppendWholeString(out, args.Next());
            break;
        case 'S':
            CStr::ThrowNoUnicode();
        case 'n':
            ProgramError();
        default:
            out.Append(&letter, 1);
            break;
    }
    return format + 1;
}

void FormatCore(KFormatScratch& out, const char* format, const KFormatArg* args, size_t count) {
    if (format == nullptr) return;
    ArgumentReader reader(args, count);
    while (true) {
        const char* percent = std::strchr(format, '%');
        if (percent == nullptr) {
            out.Append(format, std::strlen(format));
            return;
        }
        out.Append(format, static_cast<size_t>(percent - format));
        format = FmtOneValue(out, percent + 1, reader);
        if (format == nullptr) return;
    }
}

}  // namespace

void KFormatScratch::Grow(size_t count) {
    size_t capacity = capacity_ * 2;
    if (capacity - size_ < count) capacity = size_ + count;
    auto bigger = std::make_unique<char[]>(capacity);
    std::memcpy(bigger.get(), data_, size_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
}

void KFormatScratch::AppendTo(CStr& out) const {
    if (size_ > CStr::MaxLength) {
        KD_THROW(xBufferOverflow, "Formatted text of %llu bytes exceeds the string limit",
                 static_cast<unsigned long long>(size_));
    }
    if (size_ > 0) out.CoreAddChars(data_, static_cast<unsigned>(size_));
}

void KFormatAppend(CStr& out, const char* format, const KFormatArg* args, size_t count) {
    KFormatScratch scratch;
    FormatCore(scratch, format, args, count);
    scratch.AppendTo(out);
}
