// Storage rules of CStr: capacity rounding and growth, sharing, copy on write,
// the free lists, and refusal of lengths and positions outside the string.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "foundation/CStr.h"
#include "foundation/CStrMgr.h"
#include "foundation/KDException.h"

namespace {

// The text passes through c_str(), so c must not be NUL. The capacity becomes n rounded up to the
// form 4k + 3, for example 43 for 40.
CStr Repeat(char c, unsigned n) { return CStr(std::string(n, c).c_str()); }

TEST(CStrStorage, ReserveRoundsCapacityToFourKPlusThree) {
    // The capacity is the request with its two lowest bits set, and at least 7: 8 gives 11, 1021
    // gives 1023 and 1024 gives 1027. One byte more, for the terminator, makes the block a
    // multiple of 4.
    const struct {
        unsigned request;
        unsigned capacity;
    } cases[] = {{0, 7}, {1, 7}, {3, 7}, {7, 7}, {8, 11}, {1000, 1003}, {1021, 1023}, {1024, 1027}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        CStr s(c.request);
        EXPECT_EQ(s.GetAllocLength(), c.capacity);
        EXPECT_EQ(s.GetLength(), 0u);
        EXPECT_NE(s.GetString(), CStr::m_Null.text) << "a reserve never shares the empty descriptor";
    }
}

TEST(CStrStorage, AppendingToAFullStringGrowsByTheLengthRule) {
    // One byte is added to a full string. At 503 the need is 504, rounded to 507. At 2003 a tenth
    // is added: 2003 + 200 = 2203, already of the right form. At 100003 a half is added: 100003 +
    // 50001 = 150004, rounded to 150007.
    const struct {
        unsigned length;
        unsigned capacity;  // after one more byte
    } cases[] = {
        {503, 507},        // short: exactly the request, rounded
        {2003, 2203},      // a tenth more
        {65535, 72091},    // last length of the tenth rule: 65535 + 6553, rounded
        {100003, 150007},  // a half more, rounded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        CStr s = Repeat('a', c.length);
        // All the lengths have the form 4k + 3, so rounding adds nothing and the string is exactly
        // full. Otherwise the next byte would fit and nothing would grow.
        ASSERT_EQ(s.GetAllocLength(), c.length | 3u);
        s.AddChar('b');
        EXPECT_EQ(s.GetAllocLength(), c.capacity);
        EXPECT_EQ(s.GetLength(), c.length + 1);
        EXPECT_EQ(s.GetLastChar(), 'b');
    }
}

TEST(CStrStorage, UnsharingSizesTheNewTextByTheLengthNotTheOldCapacity) {
    CStr a(2000u);
    a = "abc";
    CStr b(a);
    b.AddChar('d');
    // The private copy needs 4 characters and gets the smallest capacity, 7. Taking over the 2003
    // of the shared text would let one large reserve spread to each changed copy.
    EXPECT_EQ(b.GetAllocLength(), 7u);
    EXPECT_EQ(a.GetAllocLength(), 2003u);
    EXPECT_EQ(a, "abc");

    CStr c("abc");
    c.GrowTo(1000);
    EXPECT_EQ(c.GetAllocLength(), 1003u);
    c.GrowTo(10);  // already large enough and private: unchanged
    EXPECT_EQ(c.GetAllocLength(), 1003u);
    EXPECT_EQ(c, "abc");
}

TEST(CStrStorage, SpareCapacityTakesABytesWithoutANewBlock) {
    CStr s(2003u);
    s = Repeat('a', 2000);
    const char* before = s.GetString();
    // 2001 characters still fit into 2003, so the text must stay at its address.
    s.AddChar('x');
    EXPECT_EQ(s.GetString(), before);
    EXPECT_EQ(s.GetAllocLength(), 2003u);
}

TEST(CStrStorage, EmptyStringsWithoutReserveShareTheStaticDescriptor) {
    {
        CStr a, b(""), c(nullptr), d(nullptr, 0);
        CStr e("x");
        e = "";
        CStr f("y");
        f.Reset();
        CStr g;
        g.HardInit();
        // Compares addresses, not contents: each way of becoming empty must end at the one static
        // text.
        for (const CStr* s : {&a, &b, &c, &d, &e, &f, &g}) EXPECT_EQ(s->GetString(), CStr::m_Null.text);
        CStr h(a);
        h.AddChar('z');  // takes a private descriptor first
        EXPECT_EQ(h, "z");
        EXPECT_EQ(a, "");
    }
    // Strings were pointed at the static descriptor and destroyed in the block above, yet the
    // count is unchanged.
    EXPECT_EQ(CStr::m_Null.refCount, 2) << "never counted, so never freed";
    EXPECT_STREQ(CStr::m_Null.text, "");

    // A reserve turns even a null text into a private descriptor, with 10 rounded to 11.
    CStr reserved(nullptr, 10);
    EXPECT_NE(reserved.GetString(), CStr::m_Null.text);
    EXPECT_EQ(reserved.GetAllocLength(), 11u);
}

TEST(CStrStorage, EmptyKeepsCapacityResetDropsIt) {
    CStr s = Repeat('a', 40);
    s.Empty();
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_EQ(s.GetAllocLength(), 43u);
    EXPECT_NE(s.GetString(), CStr::m_Null.text);

    CStr shared = Repeat('b', 40);
    CStr other(shared);
    shared.Empty();
    EXPECT_EQ(shared.GetAllocLength(), 43u) << "a shared text is replaced by a private empty one";
    EXPECT_EQ(other, Repeat('b', 40).GetString());

    s.Reset();
    EXPECT_EQ(s.GetString(), CStr::m_Null.text);
    CStr n;
    // A string on the static descriptor stays there; emptying it must not allocate.
    n.Empty();
    EXPECT_EQ(n.GetString(), CStr::m_Null.text);
}

TEST(CStrStorage, CopiesShareUntilOneChanges) {
    CStr a("shared text");
    CStr b(a);
    CStr c;
    c = a;
    EXPECT_EQ(a.GetString(), b.GetString());
    EXPECT_EQ(a.GetString(), c.GetString());

    // Every modifying operation must leave the other copies alone.
    const struct {
        const char* what;
        void (*change)(CStr&);
    } changes[] = {
        {"AddChar", [](CStr& s) { s.AddChar('!'); }},
        {"AddString", [](CStr& s) { s += "more"; }},
        {"InsertAt", [](CStr& s) { s.InsertAt(0, ">"); }},
        {"MakeUpper", [](CStr& s) { s.MakeUpper(); }},
        {"Replace char", [](CStr& s) { s.Replace('e', 'E', 0); }},
        {"Replace text", [](CStr& s) { s.Replace("text", "word"); }},
        {"RemoveLeft", [](CStr& s) { s.RemoveLeft(2); }},
        {"TruncateAt", [](CStr& s) { s.TruncateAt(3); }},
        {"Trim", [](CStr& s) { s.Trim("xt"); }},
        {"Empty", [](CStr& s) { s.Empty(); }},
        {"GetBuffer", [](CStr& s) { s.GetBuffer(0)[0] = 'Z'; }},
        {"SetAt", [](CStr& s) { s.SetAt(0, 'Q'); }},
        {"assign text", [](CStr& s) { s = "other"; }},
    };
    for (const auto& ch : changes) {
        SCOPED_TRACE(ch.what);
        // Each operation gets a fresh pair, since the one before has already separated its copy.
        CStr original("shared text");
        CStr copy(original);
        ch.change(copy);
        EXPECT_EQ(original, "shared text");
        // Guards against an operation that did nothing, which would leave the original intact
        // without proving anything.
        EXPECT_NE(copy, "shared text");
    }
}

TEST(CStrStorage, LastCopyReturnsBothBlocksToTheFreeLists) {
    // Empties the lists first, so the exact counts below do not depend on strings freed by earlier
    // tests.
    CStr::CompactFree();
    // Lists are indexed by block size in units of 4 bytes: the 8-byte text block is in list 2, and
    // the descriptor is in the list for its own size.
    const size_t textList = 8 / 4, descList = sizeof(CStr::SDesc) / 4;
    {
        CStr s("abc");  // capacity 7: an 8-byte text block
        CStr t(s);
    }
    // Two strings were destroyed but they shared one text, so one block of each kind comes back,
    // and only with the last owner.
    EXPECT_EQ(CStrMgr::CachedBlocks(textList), 1u);
    EXPECT_EQ(CStrMgr::CachedBlocks(descList), 1u);
    { CStr again("xyz"); }  // reuses the cached blocks
    EXPECT_EQ(CStrMgr::CachedBlocks(textList), 1u);
    CStr::CompactFreePartial(0);
    EXPECT_EQ(CStrMgr::CachedBlocks(textList), 0u);
    EXPECT_EQ(CStrMgr::CachedBlocks(descList), 0u);
}

TEST(CStrStorage, BlocksFreedOnAnEndedThreadReachTheSharedLists) {
    CStr::CompactFree();
    const size_t textList = 12 / 4;  // capacity 11
    std::thread([] {
        // The text has 11 characters and fills a capacity of 11, a 12-byte block. Each round frees
        // its string before the next one starts, so blocks can be reused and the check below asks
        // for at least one, not a hundred.
        for (int i = 0; i < 100; ++i) CStr s("eight chars", 0);
    }).join();
    EXPECT_GE(CStrMgr::CachedBlocks(textList), 1u);
    { CStr reused("eleven char"); }
    // Empties the shared lists as well, including what the ended thread left there.
    CStr::CompactFree();
    EXPECT_EQ(CStrMgr::CachedBlocks(textList), 0u);
}

TEST(CStrStorage, CompactLowersCapacityOfPrivateTextOnly) {
    CStr s(500u);
    s = "short";
    s.Compact(10);
    // Five characters need no more than the smallest capacity, 7, so the reserve of 503 is given
    // up while the text stays.
    EXPECT_EQ(s.GetAllocLength(), 7u);
    EXPECT_EQ(s, "short");

    CStr big(500u);
    big = "short";
    CStr copy(big);
    big.Compact(0);
    EXPECT_EQ(copy.GetAllocLength(), 503u) << "a shared descriptor is never changed under its other owners";
    EXPECT_EQ(copy, "short");
}

TEST(CStrStorage, AssigningFromItsOwnTextIsCorrect) {
    CStr s("0123456789");
    // The source lies inside the text being replaced, so the two ranges overlap and the move must
    // not overwrite characters it has yet to read.
    s = s.GetString() + 4;
    EXPECT_EQ(s, "456789");

    // Not enough capacity: the new text is built before the old one is freed.
    CStr t("abc");
    CStr longer("abcdefghijklmnopqrstuvwxyz");
    longer = longer.GetString() + 1;
    EXPECT_EQ(longer, "bcdefghijklmnopqrstuvwxyz");
    t = t.GetString();
    EXPECT_EQ(t, "abc");
}

TEST(CStrStorage, AppendingItsOwnTextIsCorrect) {
    const struct {
        const char* start;
        unsigned reserve;
    } cases[] = {{"abc", 0}, {"abc", 100}, {"0123456789012345678901234567890", 0}};
    // The first row doubles to 6 characters, which fit the smallest capacity of 7, and the second
    // has ample room, so both append in place. The third is full at 31 and has to grow to 62, so
    // its source lies in the block being replaced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const std::string want = std::string(c.start) + c.start;
        CStr s(c.start, c.reserve);
        s += s;
        EXPECT_EQ(s, want.c_str());
        CStr t(c.start, c.reserve);
        t += t.GetString();
        EXPECT_EQ(t, want.c_str());
        CStr u(c.start, c.reserve);
        u.InsertAt(1, u.GetString());
        // Inserting "abc" into itself at 1 gives "a" + "abc" + "bc". Making room shifts part of
        // the source, which must still be read as it was.
        EXPECT_EQ(u, (std::string(c.start, 1) + c.start + (c.start + 1)).c_str());
        CStr v(c.start, c.reserve);
        v.AddStringAtLeft(v.GetString() + 1);
        // For "abc" the source is "bc" and the result "bcabc": the old text moves right while its
        // own tail is copied in front of it.
        EXPECT_EQ(v, (std::string(c.start + 1) + c.start).c_str());
    }
}

TEST(CStrStorage, OversizedRequestsThrowBufferOverflowAndLeaveTheStringIntact) {
    CStr s("keep");
    const struct {
        const char* what;
        void (*op)(CStr&);
    } cases[] = {
        {"GrowTo 0xFFFFFFFF", [](CStr& x) { x.GrowTo(0xFFFFFFFFu); }},
        {"Buffer 0x80000000", [](CStr& x) { x.Buffer(0x80000000u); }},
        {"reserve ctor", [](CStr&) { CStr big(0xFFFFFFFFu); }},
        {"CoreAddChars past the limit", [](CStr& x) { x.CoreAddChars("abc", 0xFFFFFFFEu); }},
        {"ReleaseBuffer past capacity", [](CStr& x) { x.ReleaseBuffer(static_cast<int>(x.GetAllocLength()) + 1); }},
        {"ReleaseBuffer below -1", [](CStr& x) { x.ReleaseBuffer(-2); }},
    };
    // The same string goes through all the cases, so damage from one would also show in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written out instead of using EXPECT_THROW because the code and the name of the exception
        // are checked too.
        try {
            c.op(s);
            ADD_FAILURE() << "no exception";
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xBufferOverflow);
            EXPECT_EQ(e.name, "xBufferOverflow");
        }
        EXPECT_EQ(s, "keep");
    }
}

TEST(CStrStorage, GetBufferAndReleaseBuffer) {
    CStr s;
    char* p = s.GetBuffer(20);
    EXPECT_GE(s.GetAllocLength(), 20u);
    std::strcpy(p, "written");
    // Without an argument the length is found from the terminator that strcpy wrote.
    s.ReleaseBuffer();
    EXPECT_EQ(s, "written");
    s.GetBuffer(0)[3] = '\0';
    // An explicit length is taken as it is: the NUL just written at 3 does not shorten the string
    // to 3 characters.
    s.ReleaseBuffer(5);
    EXPECT_EQ(s.GetLength(), 5u);
    EXPECT_EQ(s.GetAt(3), '\0');

    // A writer that fills the whole capacity without a terminator is cut there.
    CStr full;
    char* q = full.GetBuffer(7);
    // Fills the place of the terminator too, so there is no NUL left for ReleaseBuffer to find
    // within the capacity.
    std::memset(q, 'z', full.GetAllocLength() + 1);
    full.ReleaseBuffer(-1);
    EXPECT_EQ(full.GetLength(), full.GetAllocLength());
    EXPECT_EQ(full.GetString()[full.GetLength()], '\0');

    CStr empty;
    // Releasing a buffer that was never requested must leave the string on the shared static text.
    empty.ReleaseBuffer(0);
    empty.ReleaseBuffer(-1);
    EXPECT_EQ(empty.GetString(), CStr::m_Null.text);
}

TEST(CStrStorage, PositionsPastTheTextNeverReachBeyondIt) {
    CStr s("abc");
    EXPECT_EQ(s.GetAt(3), '\0');
    EXPECT_EQ(s.GetAt(1000), '\0');
    EXPECT_EQ(s[-1], '\0');
    // The cast selects the unsigned index; a plain literal as in the line above is signed.
    EXPECT_EQ(s[size_t{2}], 'c');
    // The limit for writing is the capacity and not the length, so the position tried is one past
    // the capacity.
    EXPECT_THROW(s.SetAt(s.GetAllocLength() + 1, 'x'), KDException);
    CStr n;
    n.SetAt(0, 'q');  // the shared empty text is never written
    EXPECT_EQ(CStr::m_Null.text[0], '\0');
    char dst[4];
    CStr("abcdef").CopyTo(dst, sizeof dst);
    // The size given counts the terminator: 4 bytes hold three characters and the NUL.
    EXPECT_STREQ(dst, "abc");
    CStr("x").CopyTo(dst, 0);  // nothing to write into
}

TEST(CStrStorage, MoveLeavesTheSourceEmpty) {
    CStr a("moved");
    CStr b(std::move(a));
    EXPECT_EQ(b, "moved");
    EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move): the contract says empty
    // A moved-from string is empty but still usable, so it can take a new text.
    a = "again";
    EXPECT_EQ(a, "again");
}

}  // namespace
