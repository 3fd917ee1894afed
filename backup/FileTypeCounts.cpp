/*
 * Holds a type name cut to a fixed buffer, and converts group numbers to text keys and back: group
 * 12 becomes "GROUP-12", and GetGroupIndex returns 12 for it.
 */
#include "backup/FileTypeCounts.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr char kGroupPrefix[] = "GROUP-";
constexpr size_t kGroupPrefixLength = sizeof(kGroupPrefix) - 1;
}  // namespace

FileTypeCounts::FileTypeCounts(const char* typeName) {
    const char* text = typeName ? typeName : "";
    // Stops one short of the buffer to leave room for the terminator.
    const size_t length = strnlen(text, kNameSize - 1);
    std::memcpy(name, text, length);
    name[length] = 0;
}

CStr FileTypeCounts::GetKeyForGroup(int group) {
    char key[kNameSize];
    GetKeyForGroup(group, key);
    return CStr(key);
}

void FileTypeCounts::GetKeyForGroup(int group, char (&key)[kNameSize]) {
    std::snprintf(key, kNameSize, "%s%d", kGroupPrefix, group);
}

bool FileTypeCounts::IsGroup(const char* key) {
    return key && std::strncmp(key, kGroupPrefix, kGroupPrefixLength) == 0;
}

int FileTypeCounts::GetGroupIndex(const char* key) {
    // The prefix itself is not checked, only skipped, so callers should ask IsGroup first. A bare
    // "GROUP-" gives 0.
    if (!key || std::strlen(key) <= kGroupPrefixLength) return 0;
    // A number past the range of int names no group.
    const long long number = std::strtoll(key + kGroupPrefixLength, nullptr, 10);
    // strtoll clamps at the range of long long, so even longer digit strings end up here.
    if (number > INT_MAX || number < INT_MIN) return -1;
    return static_cast<int>(number);
}
