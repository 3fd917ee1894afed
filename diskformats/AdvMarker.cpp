/*
 * Fills the buffer with random hex digits, then writes the time over the first eight, so the two
 * steps must keep this order.
 */
#include "diskformats/AdvMarker.h"

#include <cstdint>

#include "foundation/KDClock.h"
#include "foundation/KRandom.h"

void CreateMarker(char (&buffer)[kMarkerBufferSize], KDClock& clock) {
    GetRandomHexString(buffer, static_cast<int>(kStandardMarkerLength));
    // Readers of other clients take the time from these 8 characters.
    static constexpr char digits[] = "0123456789abcdef";
    const uint32_t now = static_cast<uint32_t>(clock.WallTime());
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x65A1B2C3 gives "c3b2a165".
        const unsigned byte = (now >> (8 * i)) & 0xFFu;
        buffer[2 * i] = digits[byte >> 4];
        buffer[2 * i + 1] = digits[byte & 0xFu];
    }
}
