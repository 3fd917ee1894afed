// An allocation made to fail inside the XML parser's callbacks: the parse
// ends with a KDException once expat has returned, nothing unwinds through
// expat, nothing leaks (run under ASan), and the document parses again.
//
// This binary replaces the global operator new, so it is a binary of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"

namespace {

thread_local long t_allocationsLeft = -1;  // -1: every allocation succeeds; 0: the next one fails
thread_local long t_failures = 0;          // allocations made to fail

void* Allocate(std::size_t size) {
    if (t_allocationsLeft >= 0 && t_allocationsLeft-- == 0) {
        ++t_failures;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (t_allocationsLeft >= 0 && t_allocationsLeft-- == 0) {
        ++t_failures;
        throw std::bad_alloc();
    }
    const std::size_t a = static_cast<std::size_t>(alignment);
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Makes the allocation after `skipped` others fail, on this thread, while alive.
class FailingAllocation {
public:
    explicit FailingAllocation(long skipped) {
        t_failures = 0;
        t_allocationsLeft = skipped;
    }
    ~FailingAllocation() { t_allocationsLeft = -1; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    bool Fired() const { return t_failures > 0; }
};

// Mixed content, attributes, nesting and long text: every callback allocates.
std::string Document() {
    std::string text = "<root a=\"1\" b=\"two\">";
    for (int i = 0; i < 20; ++i) {
        text += "<item n=\"" + std::to_string(i) + "\">" + std::string(200 + i * 50, 'x') + "<b>bold</b>tail</item>";
    }
    return text + "</root>";
}

enum class Outcome { Parsed, Failed, CallbackThrew, OutsideThrew };

Outcome ParseWithFailure(KXMLDoc& doc, const std::string& text, long skipped, bool& fired, std::string& message) {
    FailingAllocation failing(skipped);
    Outcome outcome;
    try {
        outcome = doc.ParseDocument(text.data(), text.size(), false) ? Outcome::Parsed : Outcome::Failed;
    } catch (const KDException& e) {
        outcome = Outcome::CallbackThrew;
        message = e.message.GetString();
    } catch (const std::bad_alloc&) {
        outcome = Outcome::OutsideThrew;  // before or after expat ran, not through it
    }
    fired = failing.Fired();
    return outcome;
}

TEST(XMLCallbackFault, EveryFailedAllocationEndsTheParseCleanly) {
    const std::string text = Document();
    int callbackFailures = 0;
    bool fired = true;
    for (long skipped = 0; fired && skipped < 100000; ++skipped) {
        SCOPED_TRACE(skipped);
        KXMLDoc doc;
        std::string message;
        const Outcome outcome = ParseWithFailure(doc, text, skipped, fired, message);
        if (!fired) {
            EXPECT_EQ(outcome, Outcome::Parsed);
            break;
        }
        EXPECT_NE(outcome, Outcome::Parsed);
        if (outcome == Outcome::CallbackThrew) {
            ++callbackFailures;
            EXPECT_EQ(message, "Out of memory in an XML parser callback");
            EXPECT_FALSE(doc.GetErrorString().IsEmpty());
            // The failed parse ignores further pieces; a new one works.
            EXPECT_EQ(doc.ContinueParse("<more/>"), 0);
        }
        ASSERT_EQ(doc.ParseDocument(text.data(), text.size(), false), 1);
        ASSERT_NE(doc.GetRootElement(), nullptr);
        EXPECT_EQ(doc.GetRootElement()->GetFirstChild()->GetData(), std::string(200, 'x') + "tail");
    }
    EXPECT_FALSE(fired) << "the sweep did not reach a parse without failures";
    EXPECT_GT(callbackFailures, 0);
}

// The incremental form: the piece whose callback failed throws, the rest is ignored.
TEST(XMLCallbackFault, IncrementalParseThrowsOnThePieceThatFailed) {
    KXMLDoc doc;
    doc.StartParse(false);
    ASSERT_EQ(doc.ContinueParse("<root><a>"), 1);
    const std::string text(5000, 'y');
    {
        FailingAllocation failing(0);
        EXPECT_THROW(doc.ContinueParse(text.c_str()), KDException);
        EXPECT_TRUE(failing.Fired());
    }
    EXPECT_EQ(doc.ContinueParse("</a></root>"), 0);
    EXPECT_EQ(doc.EndParse(), 0);
    EXPECT_EQ(doc.GetErrorString(), CStr("Out of memory in an XML parser callback"));
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
