#pragma once
// CStr: the byte string of every interface (UTF-8 by convention; lengths and
// positions count bytes, and the text may hold NUL bytes inside its length).
//
// Ownership: a CStr holds one pointer to a shared descriptor (SDesc). Copies
// share the descriptor; the text is copied only when one copy is changed
// (copy on write). Empty strings made without a reserve share the static
// descriptor m_Null and allocate nothing.
//
// Thread safety: one CStr object is used by one thread at a time. Copies that
// share a descriptor may live on different threads: counts change atomically
// and a shared text is never changed in place. Blocks come from CStrMgr.
//
// Failures: the fatal string errors (KDException code 1 "xFailed", message
// "CStr error (n)"): 2 bad index, 3 program error, 4 no wide strings. A length
// or capacity beyond MaxLength throws code 5 "xBufferOverflow"; so does a
// ReleaseBuffer length beyond the capacity. Allocation failure throws code 1.

#include <concepts>
#include <cstdint>
#include <memory>

#include "foundation/KAtomic.h"
#include "foundation/KFormat.h"

class KelvorStringArray;

class CStr {
public:
    // The shared descriptor. Count 1 means private to one CStr (changeable in place).
    struct SDesc {
        long refCount;      // CStr objects pointing here
        char* text;         // NUL-terminated at index length; capacity + 1 bytes
        uint32_t length;    // bytes in use
        uint32_t capacity;  // usable bytes, not counting the terminator; 4k + 3, at least 7
    };

    // Largest length or capacity a string may have: positions travel as int.
    static constexpr uint64_t MaxLength = 0x7FFFFFFF;

    // --- construction, assignment, release ---
    CStr() : m_pDesc(&m_Null) {}
    explicit CStr(unsigned reserve);               // private empty string, capacity >= reserve
    CStr(const char* text, unsigned reserve = 0);  // null text counts as empty
    CStr(const CStr& other) : m_pDesc(other.m_pDesc) { Attach(m_pDesc); }
    CStr(CStr&& other) noexcept : m_pDesc(other.m_pDesc) { other.m_pDesc = &m_Null; }  // leaves other empty
    ~CStr() {
        if (m_pDesc != &m_Null) freestr(m_pDesc);
    }

    CStr& operator=(const CStr& other);
    CStr& operator=(CStr&& other) noexcept;
    CStr& operator=(const char* text);  // text may point into this string's own text

    void Empty();     // length 0, keeps the capacity
    void Reset();     // back to m_Null, drops the capacity
    void HardInit();  // for raw storage that was never constructed: points at m_Null

    // --- access ---
    operator const char*() const { return m_pDesc->text; }
    const char* GetString() const { return m_pDesc->text; }
    unsigned GetLength() const { return m_pDesc->length; }
    unsigned Len() const { return m_pDesc->length; }
    bool IsEmpty() const { return m_pDesc->length == 0; }
    bool NotEmpty() const { return m_pDesc->length != 0; }
    unsigned GetAllocLength() const { return m_pDesc->capacity; }

    // The byte at pos; 0 for a position past the length (never reads past the text).
    char GetAt(unsigned pos) const { return pos <= m_pDesc->length ? m_pDesc->text[pos] : 0; }
    template <std::integral I>
    char operator[](I pos) const {
        if constexpr (std::is_signed_v<I>) {
            if (pos < 0) return 0;
        }
        return static_cast<uint64_t>(pos) <= m_pDesc->length ? m_pDesc->text[pos] : 0;
    }
    // Raw write of one byte in place (callers make the text private with GetBuffer
    // first). A shared text is made private first; a position past the capacity
    // is a bad index.
    void SetAt(unsigned pos, char c);
    char GetLastChar() const { return m_pDesc->length ? m_pDesc->text[m_pDesc->length - 1] : 0; }

    // Makes the text private with capacity at least n (n <= 0: the current one)
    // and returns it for writing; finish with ReleaseBuffer.
    char* GetBuffer(int n);
    // n = -1: the length becomes the text's strlen; otherwise NUL at n and length n.
    // n beyond the capacity or below -1 throws xBufferOverflow and changes nothing.
    void ReleaseBuffer(int n = -1);
    void GrowTo(unsigned n);  // private, capacity at least n
    void Buffer(unsigned n);  // same as GrowTo
    void Compact(unsigned slack = 0);
    void CopyTo(char* dst, unsigned n) const;  // at most n - 1 bytes, always terminated

    // --- appending and inserting (all make the text private first) ---
    CStr& AddChar(char c);
    CStr& operator+=(char c) { return AddChar(c); }
    CStr& AddString(const CStr& s);
    CStr& operator+=(const CStr& s) { return AddString(s); }
    CStr& AddString(const char* text);
    CStr& operator+=(const char* text) { return AddString(text); }
    CStr& CoreAddChars(const char* src, unsigned n);  // exactly n bytes, NULs allowed
    CStr& AddChars(const char* src, unsigned start, unsigned n);
    CStr& AddInt(int v);
    CStr& AddInt64(long v);
    CStr& AddUInt(unsigned v);
    CStr& AddDouble(double v, unsigned decimals);  // at most 48 decimals
    void InsertAt(unsigned pos, const char* text);
    void AddStringAtLeft(const char* text);

    // --- substrings and removal ---
    void GetMiddle(unsigned pos, unsigned count, CStr& out) const;
    void GetLeft(unsigned n, CStr& out) const;
    void GetRight(unsigned n, CStr& out) const;
    void TruncateAt(unsigned n);
    void RemoveLeft(unsigned n);
    void RemoveMiddle(unsigned pos, unsigned n);
    void RemoveRight(unsigned n);

    // --- search and comparison (positions as int, -1 when absent) ---
    int Find(const char* sub, unsigned start = 0) const;
    int FindNoCase(const char* sub, unsigned start = 0) const;
    bool Contains(const char* sub) const { return Find(sub, 0) != -1; }
    bool ContainsNoCase(const char* sub) const { return FindNoCase(sub, 0) != -1; }
    int Find(char c, unsigned start = 0) const;
    int ReverseFind(char c, unsigned start = 0xFFFFFFFFu) const;
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;
    int CompareNoCaseWithLen(const char* text, unsigned long n) const;
    bool StartsWith(char c) const;
    bool EndsWith(char c) const;
    bool StartsWith(const char* prefix) const;
    bool StartsWithNoCase(const char* prefix) const;
    bool EndsWith(const char* suffix) const;
    bool operator<(const CStr& other) const { return Compare(other.GetString()) == -1; }

    // --- replacing, case, trimming ---
    int Replace(char from, char to, unsigned start = 0);
    void Replace(unsigned pos, unsigned count, const char* text, unsigned textLen);
    int Replace(const char* pattern, const char* with);
    void MakeLower();
    void MakeUpper();
    void Capitalize();
    int LTrim(const char* set = nullptr);  // returns the number of bytes removed
    int Trim(const char* set = nullptr);   // trailing bytes only; returns the number removed

    // --- formatting (the engine's rules; arguments are typed, never C varargs) ---
    template <class... A>
    CStr& Format(const char* fmt, const A&... args) {
        if constexpr (sizeof...(A) == 0) {
            return FormatArgs(fmt, nullptr, 0, true);
        } else {
            const KFormatArg a[] = {KMakeFormatArg(args)...};
            return FormatArgs(fmt, a, sizeof...(A), true);
        }
    }
    template <class... A>
    CStr& AppendFormat(const char* fmt, const A&... args) {
        if constexpr (sizeof...(A) == 0) {
            return FormatArgs(fmt, nullptr, 0, false);
        } else {
            const KFormatArg a[] = {KMakeFormatArg(args)...};
            return FormatArgs(fmt, a, sizeof...(A), false);
        }
    }
    template <class... A>
    static CStr FormatStatic(const char* fmt, const A&... args) {
        CStr s;
        s.AppendFormat(fmt, args...);
        return s;
    }

    // --- key/value pairs: key NUL value NUL, back to back ---
    void SetKV(const char* key, const char* value);
    void SetIntKV(const char* key, int value);
    void SetUIntKV(const char* key, unsigned value);
    void SetInt64KV(const char* key, long value);
    const char* GetKV(const char* key) const;  // points into this string, or null
    int GetIntKV(const char* key, int def) const;
    unsigned GetUIntKV(const char* key, unsigned def) const;
    long GetInt64KV(const char* key, long def) const;
    bool RemoveKV(const char* key);
    const char* GetEncodedKVPairs(CStr& out) const;  // "k-+-v-+-..." into out; returns out's text
    void SetKVPairs(const char* encoded);

    // --- splitting and quoting ---
    int Split(const char* separators, CStr* out, int max, bool keepEmpty) const;
    // The same split without a maximum, into a new string array (capacity 50,
    // growth 25 percent); defined with the string arrays (CStrSplitArray.cpp).
    std::unique_ptr<KelvorStringArray> Split(const char* separators, bool keepEmpty) const;
    CStr BreakoutForSQL() const;

    // A new string of a followed by b (either may hold NULs); throws xBufferOverflow
    // when the sum passes MaxLength.
    static CStr Concat(const char* a, uint64_t aLen, const char* b, uint64_t bLen);

    // --- allocator maintenance ---
    static void CompactFree();
    static void CompactFreePartial(int keep);

    // --- fatal string errors (never return) ---
    [[noreturn]] static void ThrowBadIndex();   // 2
    [[noreturn]] static void ThrowPgmError();   // 3
    [[noreturn]] static void ThrowNoUnicode();  // 4

    // The one static empty descriptor: never freed, never changed; its count
    // stays at 2 (not counted per string), so it always counts as shared.
    static SDesc m_Null;

private:
    static SDesc* NewFromString(const char* src, uint64_t len, uint64_t reserve);
    static void freestr(SDesc* d);
    // Takes one more reference. The static empty descriptor is never counted: it
    // always counts as shared and is never freed, and threads making empty
    // strings do not all fight over one counter.
    static void Attach(SDesc* d) {
        if (d != &m_Null) InterlockedIncrement(&d->refCount);
    }
    static uint64_t up_alloc(uint64_t n);
    [[noreturn]] static void ThrowTooLong(uint64_t n);  // xBufferOverflow
    void MakePrivate(uint64_t n);                       // Buffer() with 64-bit arithmetic
    void RemoveRange(unsigned pos, unsigned n);
    void InsertBytes(unsigned pos, const char* src, uint64_t n);
    void InsertUnshared(unsigned pos, const char* src, uint64_t n);  // src not inside this text
    void AssignBytes(const char* src, uint64_t n);
    void MapAscii(char first, char last, int shift);  // shifts every byte in [first, last]
    // Formats onto the end (after emptying when replace is set). Arguments or a
    // format that point into this string are formatted into a scratch string first.
    CStr& FormatArgs(const char* fmt, const KFormatArg* args, size_t count, bool replace);

    SDesc* m_pDesc;  // never null; m_Null or a descriptor from CStrMgr
};

[[noreturn]] void cstr_abort_application(int code);

CStr operator+(const CStr& a, const CStr& b);
CStr operator+(const CStr& a, const char* b);
CStr operator+(const char* a, const CStr& b);
CStr operator+(const CStr& a, char b);
CStr operator+(char a, const CStr& b);
bool operator==(const CStr& a, const CStr& b);
bool operator==(const CStr& a, const char* b);
bool operator!=(const CStr& a, const CStr& b);
bool operator!=(const CStr& a, const char* b);
