#include "diskcore/SqliteUnicodeLike.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace {

// Invalid bytes get values past Unicode's range so that they equal only themselves.
constexpr int32_t kInvalidByteBase = 0x110000;

class CodePoints {
public:
    explicit CodePoints(std::string_view text) : text_(text) {}
    bool AtEnd() const { return pos_ >= text_.size(); }
    size_t Position() const { return pos_; }
    void Seek(size_t pos) { pos_ = pos; }
    int32_t Next() {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text_.data());
        const int32_t length = static_cast<int32_t>(text_.size());
        int32_t i = static_cast<int32_t>(pos_);
        const uint8_t first = bytes[i];
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            pos_ += 1;
            return kInvalidByteBase + first;
        }
        pos_ = static_cast<size_t>(i);
        return c;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

int32_t Fold(int32_t c) { return c >= kInvalidByteBase ? c : u_foldCase(c, U_FOLD_CASE_DEFAULT); }

constexpr int32_t kAny = -2;  // "%"
constexpr int32_t kOne = -3;  // "_"

// The next pattern item: a wildcard marker, or a folded literal code point.
int32_t NextPatternItem(CodePoints& pattern, int escape) {
    const int32_t c = pattern.Next();
    if (escape >= 0 && c == escape) {
        if (pattern.AtEnd()) return Fold(c);  // a trailing escape stands for itself
        return Fold(pattern.Next());
    }
    if (c == '%') return kAny;
    if (c == '_') return kOne;
    return Fold(c);
}

void LikeFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const int patternBytes = sqlite3_value_bytes(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    const int textBytes = sqlite3_value_bytes(argv[1]);
    if (!pattern || !text) return;  // NULL in, NULL out, as SQL's LIKE
    if (patternBytes > sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    int escape = -1;
    if (argc == 3) {
        const unsigned char* e = sqlite3_value_text(argv[2]);
        const std::string_view escapeText(
            reinterpret_cast<const char*>(e ? e : reinterpret_cast<const unsigned char*>("")),
            static_cast<size_t>(sqlite3_value_bytes(argv[2])));
        CodePoints points(escapeText);
        if (escapeText.empty() || (escape = points.Next(), !points.AtEnd())) {
            sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
            return;
        }
    }
    const bool match =
        UnicodeLikeMatch(std::string_view(reinterpret_cast<const char*>(pattern), static_cast<size_t>(patternBytes)),
                         std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(textBytes)), escape);
    sqlite3_result_int(context, match ? 1 : 0);
}

}  // namespace

// Wildcard matching with a single resume point: after a "%", a mismatch
// restarts the rest of the pattern one code point further along the text.
// Since "%" matches any run, only the latest "%" ever needs resuming, which
// keeps the work at pattern length x text length at worst.
bool UnicodeLikeMatch(std::string_view patternText, std::string_view textText, int escape) {
    CodePoints pattern(patternText);
    CodePoints text(textText);
    bool haveResume = false;
    size_t resumePattern = 0, resumeText = 0;
    while (true) {
        if (pattern.AtEnd()) {
            if (text.AtEnd()) return true;
        } else {
            const size_t itemStart = pattern.Position();
            const int32_t item = NextPatternItem(pattern, escape);
            if (item == kAny) {
                haveResume = true;
                resumePattern = pattern.Position();
                resumeText = text.Position();
                continue;
            }
            if (!text.AtEnd()) {
                const size_t textStart = text.Position();
                const int32_t c = text.Next();
                if (item == kOne || item == Fold(c)) continue;
                text.Seek(textStart);
            }
            pattern.Seek(itemStart);
        }
        // Mismatch: let the latest "%" swallow one more code point.
        if (!haveResume) return false;
        text.Seek(resumeText);
        if (text.AtEnd()) return false;
        text.Next();
        resumeText = text.Position();
        pattern.Seek(resumePattern);
    }
}

int RegisterUnicodeLike(sqlite3* db) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    int rc = sqlite3_create_function(db, "like", 2, flags, nullptr, LikeFunction, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_create_function(db, "like", 3, flags, nullptr, LikeFunction, nullptr, nullptr);
    return rc;
}
