// Copies of one text used from many threads at once: counts change atomically,
// a shared text is never changed in place, and descriptors released on another
// thread than the one that made them return cleanly. Meant for the thread and
// address sanitizer builds as much as for the plain one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CStr.h"

namespace {

TEST(CStrThreads, SharedCopiesStayIntactUnderEightThreads) {
    const CStr base("the shared original text");
    constexpr int kThreads = 8, kRounds = 20000, kSlots = 16;
    std::vector<CStr> slots(kSlots, base);  // strings handed between threads
    std::mutex slotLock;
    std::atomic<int> wrong{0};

    auto work = [&](int id) {
        std::string expect;
        for (int i = 0; i < kRounds; ++i) {
            CStr mine(base);  // shares base's descriptor
            mine.AddChar(static_cast<char>('a' + id));
            if (base != "the shared original text") ++wrong;
            if (mine.GetLength() != base.GetLength() + 1) ++wrong;

            CStr scratch(nullptr, static_cast<unsigned>(16 + (i * 7 + id) % 185));
            scratch.AddInt(i).AddString("/").AddString(base);

            CStr taken;
            {
                std::lock_guard<std::mutex> g(slotLock);
                CStr& slot = slots[static_cast<size_t>((i + id) % kSlots)];
                taken = slot;    // share whatever another thread left here
                slot = scratch;  // leave ours; the last copy may die on another thread
            }
            CStr edited(taken);
            edited.MakeUpper();
            if (taken.GetLength() != edited.GetLength()) ++wrong;
            if (taken.Find("THE", 0) != -1 && taken.Find("the", 0) == -1) ++wrong;  // upper case leaked into a copy
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(base, "the shared original text");
}

TEST(CStrThreads, EmptyStringsFromManyThreadsLeaveTheStaticDescriptorAlone) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20000; ++i) {
                CStr a, b(a);
                b = "";
                a.Reset();
                b.AddChar('x');
                a = b;
                a.Empty();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(CStr::m_Null.refCount, 2);
    EXPECT_EQ(CStr::m_Null.length, 0u);
    EXPECT_STREQ(CStr::m_Null.text, "");
}

}  // namespace
