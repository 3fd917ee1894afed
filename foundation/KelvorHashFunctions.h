#pragma once

#include <cstddef>
#include <cstdint>

class CStr;

// Hash and compare functions handed to KelvorHash tables.
//
// Hashes: the bucket index of a key, 0..buckets-1; a bucket count of 0 (or less)
// returns the full 32-bit hash. The text hashes are the one-at-a-time hash over
// the bytes up to the terminating NUL (IStringHash maps A-Z to a-z first); a null
// text hashes like the empty text, to 0.
//
// Compares: 0 exactly when the keys are equal; tables use nothing else of the
// result. A null text equals only a null text.
unsigned StringHash(const char* text, int buckets);
unsigned IStringHash(const char* text, int buckets);
unsigned ByteHash(const void* bytes, size_t length, int buckets);
unsigned CStrHash(const CStr& text, int buckets);
unsigned IntHash(int key, int buckets);  // key as unsigned 32-bit
unsigned UIntHash(unsigned key, int buckets);
unsigned ULongHash(uint64_t key, int buckets);  // modulo in 64-bit arithmetic
unsigned Int64Hash(int64_t key, int buckets);   // low 32 bits as unsigned

int StringCompare(const char* a, const char* b);   // strcmp
int IStringCompare(const char* a, const char* b);  // strcasecmp
int CStrCompare(const CStr& a, const CStr& b);     // strcmp of the texts
int IntCompare(int a, int b);                      // b - a, wrapping
int UIntCompare(unsigned a, unsigned b);           // b - a, wrapping
int Int64Compare(int64_t a, int64_t b);            // 1 when a < b, -1 when a > b, else 0
int ULongCompare(uint64_t a, uint64_t b);          // same, over all 64 bits
