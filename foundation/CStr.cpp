// Storage, copy on write and growth of CStr.
#include "foundation/CStr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/CStrMgr.h"
#include "foundation/KAtomic.h"
#include "foundation/KDException.h"

// Each string holds one pointer to a counted descriptor, and copying a string only raises the
// count. Edits first look at that count: at 1 the text is changed in place, otherwise MakePrivate
// swaps in a copy. NewFromString builds descriptors and freestr releases them, so a replacement is
// built before the old one is given up. Appends and inserts funnel into InsertBytes, which checks
// the length limit and guards against a source inside the string's own text. The static empty
// descriptor keeps a count of 2, so writers treat it as shared and never touch its constant text.
constinit CStr::SDesc CStr::m_Null = {2, const_cast<char*>(""), 0, 1};

namespace {

// The acquire order keeps reads and writes that follow a count of 1 from moving ahead of this
// load.
long CountOf(const CStr::SDesc* d) { return __atomic_load_n(&d->refCount, __ATOMIC_ACQUIRE); }

}  // namespace

void CStr::ThrowTooLong(uint64_t n) {
    KD_THROW(xBufferOverflow, "String length %llu exceeds the limit of %llu bytes", static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(CStr::MaxLength));
}

// ---- descriptors ----

uint64_t CStr::up_alloc(uint64_t n) {
    // Setting the low two bits rounds up to 4k + 3, so the text block, one byte larger for the
    // terminator, is a multiple of 4. A request of 8 gives 11, 12 gives 15, and 0 gives 3, which
    // the next line lifts to 7.
    const uint64_t r = n | 3;
    return r < 7 ? 7 : r;
}

CStr::SDesc* CStr::NewFromString(const char* src, uint64_t len, uint64_t reserve) {
    const uint64_t want = std::max(len, reserve);
    // With no text and no reserve there is nothing to allocate; callers that need a private empty
    // string must pass a reserve above 0.
    if (want == 0) {
        Attach(&m_Null);
        return &m_Null;
    }
    // Checking before rounding is enough: MaxLength already ends in two set bits, so up_alloc
    // cannot push a permitted size past it.
    if (want > MaxLength) ThrowTooLong(want);
    const uint64_t capacity = up_alloc(want);
    char* text = static_cast<char*>(CStrMgr::Alloc(capacity + 1));
    SDesc* d;
    // The text block has no owner yet, so it is freed here if the descriptor cannot be allocated.
    try {
        d = static_cast<SDesc*>(CStrMgr::Alloc(sizeof(SDesc)));
    } catch (...) {
        CStrMgr::Free(text, capacity + 1);
        throw;
    }
    d->refCount = 1;
    d->text = text;
    d->length = static_cast<uint32_t>(len);
    d->capacity = static_cast<uint32_t>(capacity);
    if (src && len > 0) std::memcpy(text, src, len);
    text[len] = '\0';
    return d;
}

void CStr::freestr(SDesc* d) {
    // A count of 1 is this object's own reference: no other thread can copy it
    // meanwhile, so the text is freed without the atomic decrement. Otherwise
    // the decision uses the value of this very decrement.
    if (d == &m_Null) return;
    if (CountOf(d) != 1 && InterlockedDecrement(&d->refCount) != 0) return;
    CStrMgr::Free(d->text, uint64_t{d->capacity} + 1);
    CStrMgr::Free(d, sizeof(SDesc));
}

// Leaves a private text with room for n bytes and the old content intact, even when n is below the
// length. It may replace both descriptor and text, so pointers taken earlier must be fetched
// again.
void CStr::MakePrivate(uint64_t n) {
    if (n > MaxLength) ThrowTooLong(n);
    const uint64_t want = up_alloc(n);
    SDesc* old = m_pDesc;
    if (CountOf(old) == 1 && old->capacity >= want) return;
    // The new capacity follows the current length, not the old capacity.
    const uint64_t len = old->length;
    uint64_t capacity;
    if (len > want) {
        capacity = len;
    } else if (len <= 1023) {
        capacity = want;
    } else if (len <= 65535) {
        // Longer texts get headroom so that repeated appends copy less often. At length 2000 a
        // request for 2001 gives 2200, which NewFromString rounds to 2203; at length 100000 the
        // half step below gives 150003.
        capacity = std::max(want, len + len / 10);
    } else {
        capacity = std::max(want, len + len / 2);
    }
    // Without this cap the headroom of a very long text could pass MaxLength and make
    // NewFromString throw although the request itself fits.
    capacity = std::min(capacity, MaxLength);
    // If this throws, m_pDesc still points at the old descriptor and the string is unchanged.
    m_pDesc = NewFromString(old->text, len, capacity);
    freestr(old);
}

// ---- construction, assignment, release ----

CStr::CStr(unsigned reserve) : m_pDesc(NewFromString(nullptr, 0, reserve ? reserve : 7)) {}

CStr::CStr(const char* text, unsigned reserve) : m_pDesc(NewFromString(text, text ? std::strlen(text) : 0, reserve)) {}

CStr& CStr::operator=(const CStr& other) {
    // Covers self-assignment and two strings that already share a descriptor.
    if (other.m_pDesc != m_pDesc) {
        Attach(other.m_pDesc);
        SDesc* old = m_pDesc;
        m_pDesc = other.m_pDesc;
        freestr(old);
    }
    return *this;
}

CStr& CStr::operator=(CStr&& other) noexcept {
    // The old text moves to other and is released when other is destroyed or reassigned.
    if (this != &other) std::swap(m_pDesc, other.m_pDesc);
    return *this;
}

CStr& CStr::operator=(const char* text) {
    const uint64_t n = text ? std::strlen(text) : 0;
    AssignBytes(text, n);
    return *this;
}

void CStr::AssignBytes(const char* src, uint64_t n) {
    // Assigning an empty text drops the capacity, unlike Empty; src is not read, so it may be
    // null.
    if (n == 0) {
        Reset();
        return;
    }
    SDesc* d = m_pDesc;
    if (CountOf(d) == 1 && d->capacity >= n) {
        std::memmove(d->text, src, n);  // src may lie inside this very text
        d->text[n] = '\0';
        d->length = static_cast<uint32_t>(n);
        return;
    }
    // Build the new text before the old one goes away: src may point into it.
    m_pDesc = NewFromString(src, n, 0);
    freestr(d);
}

void CStr::Empty() {
    SDesc* d = m_pDesc;
    if (d == &m_Null) return;
    if (CountOf(d) == 1) {
        d->length = 0;
        d->text[0] = '\0';
        return;
    }
    // The other owners keep the old text; this string gets an empty one of the same capacity.
    m_pDesc = NewFromString(nullptr, 0, d->capacity);
    freestr(d);
}

void CStr::Reset() {
    if (m_pDesc == &m_Null) return;
    SDesc* old = m_pDesc;
    Attach(&m_Null);
    m_pDesc = &m_Null;
    freestr(old);
}

void CStr::HardInit() {
    // The previous pointer is neither read nor released, so a string that is already constructed
    // would lose its reference here.
    m_pDesc = &m_Null;
    Attach(&m_Null);
}

// ---- access ----

void CStr::SetAt(unsigned pos, char c) {
    if (pos > m_pDesc->capacity) ThrowBadIndex();
    // The empty descriptor also fails this test, so the write below never reaches its constant
    // text.
    if (CountOf(m_pDesc) != 1) MakePrivate(m_pDesc->capacity);
    if (pos > m_pDesc->capacity) ThrowBadIndex();
    m_pDesc->text[pos] = c;
}

char* CStr::GetBuffer(int n) {
    MakePrivate(n > 0 ? static_cast<uint64_t>(n) : m_pDesc->capacity);
    return m_pDesc->text;
}

void CStr::ReleaseBuffer(int n) {
    if (n < -1 || (n >= 0 && static_cast<unsigned>(n) > m_pDesc->capacity)) {
        KD_THROW(xBufferOverflow, "ReleaseBuffer length %d beyond the capacity %u", n, m_pDesc->capacity);
    }
    if (m_pDesc == &m_Null) return;  // nothing was written: its text is the constant empty one
    if (CountOf(m_pDesc) != 1) MakePrivate(m_pDesc->capacity);
    SDesc* d = m_pDesc;
    // A writer that left no terminator is cut at the capacity.
    const uint64_t len = n == -1 ? strnlen(d->text, d->capacity) : static_cast<uint64_t>(n);
    d->text[len] = '\0';
    d->length = static_cast<uint32_t>(len);
}

void CStr::GrowTo(unsigned n) { MakePrivate(n); }

void CStr::Buffer(unsigned n) { MakePrivate(n); }

void CStr::Compact(unsigned slack) {
    SDesc* d = m_pDesc;
    // A shared text may be read by its other owners right now; leave it alone.
    if (d == &m_Null || CountOf(d) != 1) return;
    // Up to slack unused bytes are tolerated.
    if (d->capacity - d->length <= slack) return;
    const uint64_t capacity = up_alloc(d->length);
    // Rounding can leave nothing to gain: length 8 in capacity 11 rounds to 11 again. Length 10 in
    // capacity 103 shrinks to 11.
    if (capacity >= d->capacity) return;
    char* text = static_cast<char*>(CStrMgr::Alloc(capacity + 1));
    std::memcpy(text, d->text, uint64_t{d->length} + 1);
    CStrMgr::Free(d->text, uint64_t{d->capacity} + 1);
    d->text = text;
    d->capacity = static_cast<uint32_t>(capacity);
}

void CStr::CopyTo(char* dst, unsigned n) const {
    if (!dst || n == 0) return;
    // Copying stops at the first NUL inside the text, and strncpy fills the rest of the buffer
    // with zeros.
    std::strncpy(dst, m_pDesc->text, n - 1);
    dst[n - 1] = '\0';
}

// ---- appending and inserting ----

CStr& CStr::AddChar(char c) {
    SDesc* d = m_pDesc;
    // Fast path for appending byte by byte: a length below the capacity leaves room for the byte
    // and its terminator. A full or shared text goes through CoreAddChars.
    if (CountOf(d) == 1 && d->length < d->capacity) {
        d->text[d->length] = c;
        d->text[++d->length] = '\0';
        return *this;
    }
    return CoreAddChars(&c, 1);
}

CStr& CStr::AddString(const CStr& s) {
    if (s.m_pDesc->length == 0) return *this;
    const CStr keep(s);  // s may be this very string
    return CoreAddChars(keep.m_pDesc->text, keep.m_pDesc->length);
}

CStr& CStr::AddString(const char* text) {
    // The clamp keeps the cast to 32 bits from wrapping: an oversized text arrives as MaxLength +
    // 1 and is rejected by InsertBytes instead of being appended in part.
    if (text && *text) CoreAddChars(text, static_cast<unsigned>(std::min<uint64_t>(std::strlen(text), MaxLength + 1)));
    return *this;
}

CStr& CStr::CoreAddChars(const char* src, unsigned n) {
    if (!src || n == 0) return *this;
    InsertBytes(m_pDesc->length, src, n);
    return *this;
}

CStr& CStr::AddChars(const char* src, unsigned start, unsigned n) {
    if (!src || n == 0) return *this;
    // start is an offset into src, not into this string, and is not checked against the length of
    // src.
    return CoreAddChars(src + start, n);
}

CStr& CStr::AddInt(int v) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%d", v);
    return CoreAddChars(buf, static_cast<unsigned>(n));
}

CStr& CStr::AddInt64(long v) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters and a NUL.
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%ld", v);
    return CoreAddChars(buf, static_cast<unsigned>(n));
}

CStr& CStr::AddUInt(unsigned v) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%u", v);
    return CoreAddChars(buf, static_cast<unsigned>(n));
}

CStr& CStr::AddDouble(double v, unsigned decimals) {
    // Sized for the widest double (309 digits) with 48 decimals.
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(std::min(decimals, 48u)), v);
    if (n > 0) CoreAddChars(buf, static_cast<unsigned>(std::min<int>(n, sizeof buf - 1)));
    return *this;
}

void CStr::InsertBytes(unsigned pos, const char* src, uint64_t n) {
    const uint64_t len = m_pDesc->length;
    // The sum is formed in 64 bits and tested before anything changes, so a rejected insert leaves
    // the string as it was.
    if (len + n > MaxLength) ThrowTooLong(len + n);
    if (src >= m_pDesc->text && src <= m_pDesc->text + m_pDesc->capacity) {
        // src lies inside this text: a second reference keeps it alive and makes
        // the next step copy the text instead of moving it under src.
        const CStr keep(*this);
        InsertUnshared(pos, src, n);
    } else {
        InsertUnshared(pos, src, n);
    }
}

void CStr::InsertUnshared(unsigned pos, const char* src, uint64_t n) {
    const uint64_t len = m_pDesc->length;
    MakePrivate(len + n);
    char* text = m_pDesc->text;
    // The tail moves together with its terminator, and pos must not exceed the length. Inserting 2
    // bytes at 1 in "abcd" moves the 4 bytes from index 1 to index 3, then fills 1 and 2. For an
    // append only the NUL moves.
    std::memmove(text + pos + n, text + pos, len - pos + 1);
    std::memcpy(text + pos, src, n);
    m_pDesc->length = static_cast<uint32_t>(len + n);
}

void CStr::InsertAt(unsigned pos, const char* text) {
    // A position past the end is ignored without an error; a position equal to the length appends.
    if (!text || !*text || pos > m_pDesc->length) return;
    InsertBytes(pos, text, std::strlen(text));
}

void CStr::AddStringAtLeft(const char* text) {
    if (!text || !*text) return;
    InsertBytes(0, text, std::strlen(text));
}

CStr CStr::Concat(const char* a, uint64_t aLen, const char* b, uint64_t bLen) {
    if (aLen + bLen > MaxLength) ThrowTooLong(aLen + bLen);
    // Reserving the total lets both appends run without another allocation: lengths 3 and 5
    // reserve 8, giving capacity 11.
    CStr r(nullptr, static_cast<unsigned>(aLen + bLen));
    if (aLen) r.CoreAddChars(a, static_cast<unsigned>(aLen));
    if (bLen) r.CoreAddChars(b, static_cast<unsigned>(bLen));
    return r;
}

CStr operator+(const CStr& a, const CStr& b) { return CStr::Concat(a, a.GetLength(), b, b.GetLength()); }
// A null operand counts as empty, because Concat does not read a side whose length is 0.
CStr operator+(const CStr& a, const char* b) { return CStr::Concat(a, a.GetLength(), b, b ? std::strlen(b) : 0); }
CStr operator+(const char* a, const CStr& b) { return CStr::Concat(a, a ? std::strlen(a) : 0, b, b.GetLength()); }
CStr operator+(const CStr& a, char b) { return CStr::Concat(a, a.GetLength(), &b, 1); }
CStr operator+(char a, const CStr& b) { return CStr::Concat(&a, 1, b, b.GetLength()); }

bool operator==(const CStr& a, const CStr& b) {
    // Comparing lengths first lets memcmp cover the whole text, inner NULs included.
    return a.GetLength() == b.GetLength() && std::memcmp(a.GetString(), b.GetString(), a.GetLength()) == 0;
}

bool operator==(const CStr& a, const char* b) {
    // Null equals no string, not even an empty one.
    if (!b) return false;
    const size_t n = std::strlen(b);
    // A string with an inner NUL never equals a C text, whose length ends at its first NUL.
    return n == a.GetLength() && std::memcmp(a.GetString(), b, n) == 0;
}

bool operator!=(const CStr& a, const CStr& b) { return !(a == b); }
bool operator!=(const CStr& a, const char* b) { return !(a == b); }

// ---- allocator maintenance and fatal errors ----

void CStr::CompactFree() { CStrMgr::CompactFree(); }
void CStr::CompactFreePartial(int keep) { CStrMgr::CompactFreePartial(keep); }

void cstr_abort_application(int code) {
    char text[32];
    std::snprintf(text, sizeof text, "CStr error (%d)", code);
    std::fputs(text, stdout);
    // Flushed before the throw, so the message is out even if the exception ends the process.
    std::fflush(stdout);
    KD_THROW_MSG(xFailed, text);
}

void CStr::ThrowBadIndex() { cstr_abort_application(2); }
void CStr::ThrowPgmError() { cstr_abort_application(3); }
void CStr::ThrowNoUnicode() { cstr_abort_application(4); }
