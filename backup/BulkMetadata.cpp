#include "backup/BulkMetadata.h"

#include "foundation/KDException.h"

std::string BulkRecordHeader(std::string_view name, size_t length) {
    std::string header(name);
    header += '\0';
    header += std::to_string(length);
    header += '\0';
    return header;
}

namespace {

// The field from pos up to the next zero byte; pos moves past that byte.
std::string_view TakeField(std::string_view data, size_t& pos) {
    const size_t end = data.find('\0', pos);
    if (end == std::string_view::npos || end == pos) KD_THROW_MSG(xAssertFailed, "end_pos > current_pos");
    std::string_view field = data.substr(pos, end - pos);
    pos = end + 1;
    return field;
}

// The decimal length text; anything but digits counts as negative, a length
// above limit runs past the end.
size_t ParseLength(std::string_view text, size_t limit) {
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') KD_THROW_MSG(xAssertFailed, "value_char_count >= 0");
        const size_t digit = static_cast<size_t>(c - '0');
        if (value > limit / 10 || value * 10 + digit > limit)
            KD_THROW_MSG(xAssertFailed, "unprocessed_metadata_len >= 0");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::vector<BulkRecord> ParseBulkMetadata(std::string_view data) {
    std::vector<BulkRecord> records;
    size_t pos = 0;
    while (pos < data.size()) {
        BulkRecord record;
        record.name = TakeField(data, pos);
        const size_t length = ParseLength(TakeField(data, pos), data.size());
        if (length > data.size() - pos) KD_THROW_MSG(xAssertFailed, "unprocessed_metadata_len >= 0");
        record.value = data.substr(pos, length);
        pos += length;
        records.push_back(record);
    }
    return records;
}
