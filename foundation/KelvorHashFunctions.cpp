/*
 * Turns keys into bucket indexes and compares keys, in plain functions that share no state. Text
 * and bytes pass through OneAtATime byte by byte and integers through Modulo. A table needs a hash
 * and a compare that agree on equality: with StringHash and IStringCompare, a lookup of "ab" could
 * search a bucket that does not hold "Ab".
 */
#include "foundation/KelvorHashFunctions.h"

#include <strings.h>

#include <cstring>

#include "foundation/CStr.h"

namespace {

struct OneAtATime {
    uint32_t h = 0;

    void Add(unsigned char byte) {
        h += byte;
        h += h << 10;
        h ^= h >> 6;
    }

    // The last mixing changes h itself, so call this once, after the last Add.
    unsigned Finish(int buckets) {
        h += h << 3;
        h ^= h >> 11;
        h += h << 15;
        return buckets > 0 ? h % static_cast<uint32_t>(buckets) : h;
    }
};

// The default locale's lower-case mapping: only A to Z change.
unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

unsigned Modulo(uint64_t key, int buckets) {
    return static_cast<unsigned>(buckets > 0 ? key % static_cast<uint64_t>(buckets) : key);
}

int Order(bool less, bool greater) { return less ? 1 : greater ? -1 : 0; }

// Expects at least one null argument; two non-null texts would give 1 even when equal.
int NullOrder(const char* a, const char* b) { return a ? 1 : b ? -1 : 0; }

}  // namespace

unsigned StringHash(const char* text, int buckets) {
    OneAtATime hash;
    for (const char* p = text; p && *p; ++p) hash.Add(static_cast<unsigned char>(*p));
    return hash.Finish(buckets);
}

unsigned IStringHash(const char* text, int buckets) {
    OneAtATime hash;
    for (const char* p = text; p && *p; ++p) hash.Add(AsciiLower(static_cast<unsigned char>(*p)));
    return hash.Finish(buckets);
}

unsigned ByteHash(const void* bytes, size_t length, int buckets) {
    OneAtATime hash;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; p && i < length; ++i) hash.Add(p[i]);
    return hash.Finish(buckets);
}

unsigned CStrHash(const CStr& text, int buckets) { return StringHash(text.GetString(), buckets); }

unsigned IntHash(int key, int buckets) { return Modulo(static_cast<uint32_t>(key), buckets); }

unsigned UIntHash(unsigned key, int buckets) { return Modulo(key, buckets); }

unsigned ULongHash(uint64_t key, int buckets) { return Modulo(key, buckets); }

unsigned Int64Hash(int64_t key, int buckets) {
    // Dropping the high half matters: 4294967301 becomes 5 and lands in bucket 5 of 10, where
    // ULongHash gives 1.
    return Modulo(static_cast<uint32_t>(static_cast<uint64_t>(key)), buckets);
}

int StringCompare(const char* a, const char* b) { return a && b ? std::strcmp(a, b) : NullOrder(a, b); }

int IStringCompare(const char* a, const char* b) { return a && b ? strcasecmp(a, b) : NullOrder(a, b); }

int CStrCompare(const CStr& a, const CStr& b) { return std::strcmp(a.GetString(), b.GetString()); }

// Unsigned subtraction avoids signed overflow, but the sign is no ordering: INT_MIN against
// INT_MAX gives -1, 1 against 2 gives 1.
int IntCompare(int a, int b) { return static_cast<int>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a)); }

int UIntCompare(unsigned a, unsigned b) { return static_cast<int>(b - a); }

int Int64Compare(int64_t a, int64_t b) { return Order(a<b, a> b); }

int ULongCompare(uint64_t a, uint64_t b) { return Order(a<b, a> b); }
