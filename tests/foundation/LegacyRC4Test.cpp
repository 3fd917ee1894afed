/*
 * Checks the RC4 key stream against a published vector, and the streaming form against the
 * one-shot form. The input is all zeros because RC4 XORs the key stream into the text, so the
 * output is the key stream itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/KEncoding.h"
#include "foundation/KLegacyRC4.h"

namespace {

// RFC 6229 key 0x0102030405...10: the first 16 key-stream bytes.
const unsigned char Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char* const FirstBytes = "9ac7cc9a609d1ef7b2932899cde41b97";

TEST(RC4Stream, KeyStreamCarriesAcrossPiecesAndMatchesTheOneShotForm) {
    const std::string zeros(64, '\0');
    CStr oneShot;
    kd_crypto::RC4Transform(Key, zeros.data(), zeros.size(), oneShot);
    EXPECT_EQ(std::string(Base16Encode(oneShot.GetString(), 16)), FirstBytes);

    // Pieces of 5 and 63 leave a shorter last piece, of 4 bytes and 1 byte.
    for (size_t piece : {1u, 5u, 16u, 63u}) {
        kd_crypto::RC4Stream stream(Key);
        std::string text = zeros;
        for (size_t at = 0; at < text.size(); at += piece)
            stream.Transform(text.data() + at, std::min(piece, text.size() - at));
        EXPECT_EQ(text, std::string(oneShot.GetString(), oneShot.Len())) << piece;
    }
}

}  // namespace
