// Markers: the time part in little-endian order under an injected clock, the
// random part, and the form every reader expects.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "diskformats/AdvMarker.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// The caller supplies the buffer, which must hold kMarkerBufferSize characters; the result is read
// as a terminated string.
std::string Marker(KDClock& clock) {
    char buffer[kMarkerBufferSize];
    CreateMarker(buffer, clock);
    return buffer;
}

TEST(CreateMarker, TimeInLittleEndianThenRandomHex) {
    // The low byte comes first: 1600000000 is 0x5f5e1000 and is written as 00 10 5e 5f. The last
    // case exceeds 32 bits by 0xA0, and only that remainder survives.
    struct TimeCase {
        time_t time;
        const char* prefix;
    } cases[] = {
        {0, "00000000"},
        {1600000000, "00105e5f"},
        {0x01020304, "04030201"},
        // Cut to 32 bits.
        {time_t(0x100000000) + 0xA0, "a0000000"},
    };
    KDFakeClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        clock.SetWallTime(c.time);
        const std::string marker = Marker(clock);
        ASSERT_EQ(marker.size(), kStandardMarkerLength);
        EXPECT_EQ(marker.substr(0, 8), c.prefix);
        EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos) << marker;
    }
}

TEST(CreateMarker, RemainingCharactersAreFreshEachTime) {
    KDFakeClock clock;
    // With the time held still, the first eight characters are the same in every marker, so only
    // the random tail can tell them apart.
    clock.SetWallTime(0);
    std::set<std::string> tails;
    for (int i = 0; i < 64; ++i) tails.insert(Marker(clock).substr(8));
    EXPECT_EQ(tails.size(), 64u);
}

}  // namespace
