#pragma once
// The bulk metadata of one local entry, as the file snapshot hands it to the
// block backup and takes it back on restore: a run of records, each the
// name, a zero byte, the value length in decimal ASCII, a zero byte and then
// exactly that many value bytes. The access ACL comes first, in the long text
// form of acl_to_text, under kAclAttributeName; then one record per extended
// attribute with its raw value, in the order the file system lists them.
// Thread safety: no shared state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The name of the ACL record. No real extended attribute can carry it (those
// all begin with "user.", "trusted.", "security." or "system."). Stored in
// backup vaults: never change it.
inline constexpr char kAclAttributeName[] = "com.kelvorvantrel.acl";

// The header of one record: name, zero byte, length in decimal, zero byte.
std::string BulkRecordHeader(std::string_view name, size_t length);

struct BulkRecord {
    std::string_view name;   // never empty
    std::string_view value;  // may be empty
};

// Splits bulk metadata into its records (views into data). Raises
// xAssertFailed on the first malformed record, before any is used: a missing
// zero byte or an empty name or length field "end_pos > current_pos", a
// negative or non-decimal length "value_char_count >= 0", a value past the end
// "unprocessed_metadata_len >= 0".
std::vector<BulkRecord> ParseBulkMetadata(std::string_view data);
