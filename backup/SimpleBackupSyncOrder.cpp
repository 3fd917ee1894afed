// The orders in which the backup and the sync sort paths, listings and scan
// records. Both sides sort hundreds of thousands of entries, so names are
// compared in place: the canonical comparison (which normalises) is asked
// only when the texts first differ at a byte outside ASCII. Up to a
// difference between two ASCII bytes (or the end of one text) the canonical
// order is the byte order, since an ASCII character never combines with what
// stands before it. Texts that are not valid UTF-8 have no canonical form and
// keep their byte order, so a sort always sees one consistent order.
#include <algorithm>
#include <cstring>

#include "backup/BackupFile.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/CStr.h"
#include "foundation/KCharset.h"
#include "foundation/KelvorUnicode.h"

namespace {

int ByteOrder(const char* a, size_t na, const char* b, size_t nb) {
    const int order = std::memcmp(a, b, std::min(na, nb));
    if (order != 0) return order < 0 ? -1 : 1;
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

// Canonical, case-sensitive order of two names given by pointer and length.
int NameOrder(const char* a, size_t na, const char* b, size_t nb) {
    size_t i = 0;
    while (i < na && i < nb && a[i] == b[i]) ++i;
    if (i == na && i == nb) return 0;
    const unsigned char x = i < na ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < nb ? static_cast<unsigned char>(b[i]) : 0;
    if (x < 0x80 && y < 0x80) return x < y ? -1 : 1;
    if (!IsValidUTF8(a, na) || !IsValidUTF8(b, nb)) return ByteOrder(a, na, b, nb);
    CStr left;
    CStr right;
    left.CoreAddChars(a, static_cast<unsigned>(na));
    right.CoreAddChars(b, static_cast<unsigned>(nb));
    const int order = KelvorUnicode::CanonicalCompareS(left, right);
    return (order > 0) - (order < 0);
}

// The same for two NUL-terminated names, without measuring them first.
int NameOrder(const char* a, const char* b) {
    size_t i = 0;
    while (a[i] != 0 && a[i] == b[i]) ++i;
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) return 0;
    if (x < 0x80 && y < 0x80) return x < y ? -1 : 1;
    return NameOrder(a, std::strlen(a), b, std::strlen(b));
}

bool EndsName(unsigned char c) { return c == 0 || c == '/'; }

// dircmpn's answer read from the first byte where the two whole paths
// differ, when that byte settles it: inside a name (two ASCII bytes, neither
// ends a name) or where one name ends and the other goes on with an ASCII
// byte (the bytes before are the same, so are the names before). 2 when it
// does not settle it.
int QuickPathOrder(const char* a, const char* b) {
    size_t i = 0;
    while (a[i] != 0 && a[i] == b[i]) ++i;
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y || x >= 0x80 || y >= 0x80) return 2;
    // A '/' where a name would begin is one of the slashes that do not count.
    if ((x == '/' || y == '/') && (i == 0 || a[i - 1] == '/')) return 2;
    const bool endA = EndsName(x);
    const bool endB = EndsName(y);
    if (endA && endB) return 2;
    if (endA) return -1;
    if (endB) return 1;
    return x < y ? -1 : 1;
}

// The names of a path one after the other, '/' and empty names skipped,
// within the first `limit` bytes (all when negative).
class PathNames {
public:
    PathNames(const char* path, int limit)
        : at_(path ? path : ""), end_(at_ + (limit < 0 ? std::strlen(at_) : strnlen(at_, limit))) {}

    // The next name; false when none is left.
    bool Next(const char*& name, size_t& length) {
        while (at_ < end_ && *at_ == '/') ++at_;
        if (at_ == end_) return false;
        name = at_;
        while (at_ < end_ && *at_ != '/') ++at_;
        length = static_cast<size_t>(at_ - name);
        return true;
    }

private:
    const char* at_;   // where the next name is looked for
    const char* end_;  // the end of the bytes considered
};

}  // namespace

int SimpleBackupSyncUtilities::dircmpn(const char* a, const char* b, int n) {
    if (n < 0 && a && b) {
        const int quick = QuickPathOrder(a, b);
        if (quick != 2) return quick;
    }
    PathNames left(a, n);
    PathNames right(b, n);
    for (;;) {
        const char* x = nullptr;
        const char* y = nullptr;
        size_t nx = 0;
        size_t ny = 0;
        const bool hasX = left.Next(x, nx);
        const bool hasY = right.Next(y, ny);
        if (!hasX || !hasY) return hasX ? 1 : (hasY ? -1 : 0);
        const int order = NameOrder(x, nx, y, ny);
        if (order != 0) return order;
    }
}

int SimpleBackupSyncUtilities::DirectoryEntryCompare(const DirectoryEntry* x, const DirectoryEntry* y) {
    if (x->isDirectory != y->isDirectory) return x->isDirectory ? 1 : -1;
    return NameOrder(x->path ? x->path : "", y->path ? y->path : "");
}

int SimpleBackupSyncUtilities::DirectoryEntryCompareLarge(DirectoryEntry* const* x, DirectoryEntry* const* y) {
    return DirectoryEntryCompare(*x, *y);
}

int SimpleBackupSyncUtilities::BackupFileCompare5(BackupFile* const* x, BackupFile* const* y) {
    const BackupFile* a = *x;
    const BackupFile* b = *y;
    if (a->isDirectory != b->isDirectory) return a->isDirectory ? -1 : 1;
    if (a->remotePath != b->remotePath) {
        const int order = dircmpn(a->remotePath, b->remotePath, -1);
        if (order != 0) return order;
    }
    return NameOrder(a->name, b->name);
}
