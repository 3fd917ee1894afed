#include "network/WeakChecksum.h"

uint32_t WeakChecksum(const char* data, int length) {
    using namespace weak_checksum_detail;
    // s2 = L*s1 - sum(i * x_i): no chain of dependent additions, so the
    // loop runs several bytes per cycle. Wrapping unsigned arithmetic is the
    // 32-bit two's complement the format asks for.
    uint32_t s1 = 0;
    uint32_t weighted = 0;
    for (int i = 0; i < length; ++i) {
        const uint32_t x = Signed(data[i]);
        s1 += x;
        weighted += static_cast<uint32_t>(i) * x;
    }
    const uint32_t s2 = static_cast<uint32_t>(length) * s1 - weighted;
    return Combine(s1, s2);
}
