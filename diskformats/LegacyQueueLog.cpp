#include "diskformats/LegacyQueueLog.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

// Lines of a file read through the file seam, each at most
// kMaxLegacyQueueLine bytes.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next whole line without its '\n'; nullopt at the end of the file,
    // for a last line without '\n' and for a line that is too long (then
    // tooLong() is true). Valid until the next call.
    std::optional<std::string_view> Next() {
        for (;;) {
            const auto newline = static_cast<const char*>(memchr(buffer_ + start_, '\n', end_ - start_));
            if (newline != nullptr) {
                const auto length = static_cast<size_t>(newline - (buffer_ + start_));
                if (length > kMaxLegacyQueueLine) return TooLong();
                std::string_view line(buffer_ + start_, length);
                start_ += length + 1;
                return line;
            }
            if (end_ - start_ > kMaxLegacyQueueLine) return TooLong();
            if (atEnd_) return std::nullopt;
            Fill();
        }
    }
    bool tooLong() const { return tooLong_; }

private:
    std::nullopt_t TooLong() {
        tooLong_ = true;
        return std::nullopt;
    }
    void Fill() {
        memmove(buffer_, buffer_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        const ssize_t n = FileSystemCalls::Current().Read(fd_, buffer_ + end_, sizeof buffer_ - end_);
        if (n < 0) {
            const int err = errno;
            KD_THROW(xFileOpenFailed, "Legacy queue log read failed (%d): %s", err, strerror(err));
        }
        if (n == 0) atEnd_ = true;
        end_ += static_cast<size_t>(n);
    }

    int fd_;                  // the log, borrowed
    char buffer_[64 * 1024];  // read ahead; always room for a whole line
    size_t start_ = 0;        // first unread byte
    size_t end_ = 0;          // end of the bytes read
    bool atEnd_ = false;      // the file gave everything
    bool tooLong_ = false;    // reading ended at an over-long line
};

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole (trimmed) text as a decimal of type T.
template <class T>
std::optional<T> ReadNumber(std::string_view text) {
    text = TrimBlanks(text);
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "<first> <second>".
bool ReadHeader(std::string_view line, int32_t& first, int32_t& second) {
    line = TrimBlanks(line);
    const size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) return false;
    const auto a = ReadNumber<int32_t>(line.substr(0, blank));
    const auto b = ReadNumber<int32_t>(line.substr(blank));
    if (!a || !b) return false;
    first = *a;
    second = *b;
    return true;
}

// A path line: '*' first means empty. A NUL would cut the path short.
bool ReadPath(std::string_view line, CStr& out) {
    if (line.empty() || line.find('\0') != std::string_view::npos) return false;
    out.Empty();
    if (line[0] != '*') out.CoreAddChars(line.data(), static_cast<unsigned>(line.size()));
    return true;
}

struct ParsedRecord {
    LegacyQueueRecord record;
    bool keep = false;  // false: dropped, though it pairs with a completion
};

// The lines of one operation record after its header; false when cut short.
bool ReadOperation(LineReader& reader, int32_t type, int version, ParsedRecord& out) {
    const auto path = reader.Next();
    if (!path || !ReadPath(*path, out.record.path)) return false;
    const auto source = reader.Next();
    if (!source || !ReadPath(*source, out.record.srcpath)) return false;
    for (int unused = 0; unused < 2; ++unused) {
        const auto line = reader.Next();
        if (!line || !ReadNumber<int32_t>(*line)) return false;
    }
    const auto sizeLine = reader.Next();
    const auto size = sizeLine ? ReadNumber<int64_t>(*sizeLine) : std::nullopt;
    if (!size) return false;
    out.record.size = *size;
    if (version == 6) {
        const auto attributes = reader.Next();
        if (!attributes || attributes->empty()) return false;
        out.record.hasAttributes = *attributes != "*";
        out.record.attributes = DecodeLegacyAttributeText(attributes->data(), attributes->size());
    }

    out.record.type = static_cast<OperationType>(type);
    switch (type) {
        case CopyFile:
        case DeleteFile:
        case DeleteDir:
        case CreateDir:
        case ArchiveCleanup:
        case ChkDsk:
            out.keep = true;
            break;
        case Write:
            out.keep = out.record.size >= 0;
            break;
        case SetAttr:
            // Without a text it could only erase the attributes.
            out.keep = out.record.hasAttributes;
            break;
        default:
            break;
    }
    if (type == ChkDsk) out.record.path.Empty();
    if (!out.keep && kelvorDebugLevel > 2)
        ExternDebugPrint("Legacy queue log: dropped operation of type %d for %s", type, out.record.path);
    return true;
}

}  // namespace

CStr DecodeLegacyAttributeText(const char* line, size_t length) {
    if (length == 1 && line[0] == '*') return CStr();
    CStr out;
    out.CoreAddChars(line, static_cast<unsigned>(length));
    out.Replace('\x01', '\0');
    return out;
}

std::vector<LegacyQueueRecord> ReadLegacyQueueLog(int fd) {
    LineReader reader(fd);
    std::vector<ParsedRecord> records;
    size_t completed = 0;  // records paired with a completion so far, from the front
    int version = 5;
    for (;;) {
        auto header = reader.Next();
        while (header && TrimBlanks(*header).empty()) header = reader.Next();
        int32_t first = 0;
        int32_t second = 0;
        if (!header || !ReadHeader(*header, first, second)) break;
        if (first == -1) {
            if (second != 5 && second != 6) {
                if (kelvorDebugLevel > 2) ExternDebugPrint("Legacy queue log: unknown version %d", second);
                break;
            }
            version = second;
        } else if (second == -1) {
            if (completed < records.size()) ++completed;
        } else {
            ParsedRecord parsed;
            if (!ReadOperation(reader, second, version, parsed)) break;
            records.push_back(std::move(parsed));
        }
    }
    if (reader.tooLong() && kelvorDebugLevel > 2) ExternDebugPrint("Legacy queue log: line too long, import ends");

    std::vector<LegacyQueueRecord> pending;
    for (size_t i = completed; i < records.size(); ++i)
        if (records[i].keep) pending.push_back(std::move(records[i].record));
    return pending;
}
