// The transfer digest equals a plain MD5 of the same bytes, whether hashed
// inline or on the helper thread, across block sizes and restarts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/MD5Helper.h"
#include "network/StreamMD5.h"

namespace {

std::string Hex(const unsigned char* digest) {
    std::string out;
    for (int i = 0; i < 16; ++i) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", digest[i]);
        out += two;
    }
    return out;
}

std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed) >> 3);
    return s;
}

std::string Reference(const std::string& data) {
    MD5Helper md5;
    md5.UpdateHash(data.data(), data.size());
    return md5.FinalizeHashHex().GetString();
}

// Feeds data in blocks of the given sizes, cycling through them.
std::string Streamed(StreamMD5& md5, const std::string& data, const std::vector<size_t>& blocks) {
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const size_t n = std::min(blocks[i % blocks.size()], data.size() - at);
        md5.Update(data.data() + at, n);
        at += n;
    }
    unsigned char digest[16];
    md5.Finalize(digest);
    return Hex(digest);
}

TEST(StreamMD5Test, DigestMatchesPlainMD5) {
    const struct {
        size_t size;
        std::vector<size_t> blocks;
    } cases[] = {
        {0, {1}},
        {1000, {7}},
        {StreamMD5::InlineLimit, {16384}},
        {StreamMD5::InlineLimit + 1, {16384}},
        {24u << 20, {262144, 1, 16384, 99999}},
        {20u << 20, {StreamMD5::MaxQueued + 12345}},  // a block larger than the queue
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = Bytes(c.size, unsigned(c.size));
        StreamMD5 md5;
        EXPECT_EQ(Streamed(md5, data, c.blocks), Reference(data));
    }
}

TEST(StreamMD5Test, ResetStartsOverEvenWhileTheHelperRuns) {
    const std::string first = Bytes(5u << 20, 1);
    const std::string second = Bytes(3u << 20, 2);
    StreamMD5 md5;
    md5.Update(first.data(), first.size());
    md5.Reset();
    EXPECT_EQ(Streamed(md5, second, {65536}), Reference(second));
    StreamMD5 abandoned;  // destroyed with blocks queued
    abandoned.Update(first.data(), first.size());
}

}  // namespace
