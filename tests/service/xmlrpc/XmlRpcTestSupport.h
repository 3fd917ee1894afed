#pragma once
// Shared parts of the XML-RPC tests: parsing a value text into an element,
// and a clock whose wall time a test sets.

#include <atomic>
#include <memory>

#include "foundation/KXMLDoc.h"
#include "network/KDClock.h"
#include "service/xmlrpc/KXRValue.h"
#include "tests/support/shared/CaughtException.h"

// A parsed document with its root; fails the test's expectation when it does not parse.
struct ParsedXml {
    explicit ParsedXml(const char* text) { ok = document.ParseDocument(text, false) == 1; }
    KXMLElement* Root() const { return document.GetRootElement(); }
    KXMLDoc document;
    bool ok = false;
};

inline std::unique_ptr<KXRValue> ReadValue(const char* text) {
    ParsedXml xml(text);
    if (!xml.ok) throw std::runtime_error(std::string("test text does not parse: ") + text);
    return KXRValue::Deserialize(xml.Root());
}

// Wall time stands still until the test sets it; the monotonic clock follows it.
class ManualWallClock : public KDClock {
public:
    explicit ManualWallClock(time_t start) : now_(start) {}
    int64_t MonotonicMs() override { return int64_t{now_.load()} * 1000; }
    time_t WallTime() override { return now_.load(); }
    bool SleepMs(int64_t ms, const std::function<bool()>&) override {
        now_ += ms / 1000;
        return true;
    }
    void Set(time_t t) { now_ = t; }
    void Advance(time_t seconds) { now_ += seconds; }

private:
    std::atomic<time_t> now_;  // the wall time answered
};
