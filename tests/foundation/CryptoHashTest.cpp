/*
 * Checks MD5, SHA-1 and HMAC-SHA1 against published answers and follows MD5Helper through its
 * states. The one-shot functions append hex digits to a CStr the caller passes in. MD5Helper is
 * fed piece by piece or from a file and then finalized, which ends the digest but keeps the
 * running byte total until Reset. The MD5 table also serves the chunk test, and the one-shot MD5
 * is the reference for the file test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/CStr.h"
#include "foundation/KHashUtil.h"
#include "foundation/MD5Helper.h"
#include "tests/support/shared/CaughtException.h"

namespace {

struct DigestCase {
    std::string input;
    const char* hex;
};

// Taking unsigned bytes matters: a signed char of 0x80 or more would be sign-extended and print as
// eight digits instead of two. The buffer holds two digits and the terminator.
std::string Hex(const unsigned char* bytes, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    return s;
}

// RFC 1321, appendix A.5.
const DigestCase kMd5Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180 examples.
const DigestCase kSha1Cases[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
};

TEST(CalculateHashString, KnownAnswersFromPointerAndString) {
    for (const auto& c : kMd5Cases) {
        CStr byPointer;
        CalculateHashString(c.input.data(), c.input.size(), byPointer);
        EXPECT_STREQ(byPointer, c.hex) << c.input;
        CStr byString;
        // Building the CStr from a C string is enough here because no input in the MD5 table
        // contains a NUL.
        CalculateHashString(CStr(c.input.c_str()), byString);
        EXPECT_STREQ(byString, c.hex) << c.input;
    }
}

TEST(CalculateHashString, AppendsWithoutClearing) {
    CStr out("x");
    CalculateHashString(CStr("abc"), out);
    // The 32 digits follow the "x" already there, so a caller who wants the bare digest must pass
    // an empty string.
    EXPECT_STREQ(out, "x900150983cd24fb0d6963f7d28e17f72");
}

TEST(CalculateHashString, CountsInnerNulBytesOfString) {
    CStr text;
    // If hashing stopped at the NUL, this text would give the digest of "a", which the last check
    // rules out.
    text.CoreAddChars("a\0b", 3);
    CStr fromString, fromBytes;
    CalculateHashString(text, fromString);
    CalculateHashString("a\0b", 3, fromBytes);
    EXPECT_EQ(fromString, fromBytes);
    CStr onlyA;
    CalculateHashString("a", 1, onlyA);
    EXPECT_NE(fromString, onlyA);
}

TEST(CalculateSHA1String, KnownAnswersByPointer) {
    for (const auto& c : kSha1Cases) {
        CStr out;
        // The pointer form gives a true SHA-1 of 40 hex digits, unlike the string form tested
        // next.
        CalculateSHA1String(c.input.data(), c.input.size(), out);
        EXPECT_STREQ(out, c.hex) << c.input.substr(0, 20);
    }
}

TEST(CalculateSHA1String, StringFormKeepsStoredNamesAsMd5) {
    CStr out("n-");
    // The CStr overload returns the MD5 of the text, 32 digits, the same value as
    // CalculateHashString gives for "abc". Passing a pointer and length instead of a CStr
    // therefore changes the result, not just the way of calling.
    CalculateSHA1String(CStr("abc"), out);
    EXPECT_STREQ(out, "n-900150983cd24fb0d6963f7d28e17f72");
}

struct HmacCase {
    std::string key;
    std::string message;
    const char* hex;
};

// RFC 2202, the cases whose key and data hold no NUL byte (the function takes
// NUL-terminated texts), including both 80-byte keys that get hashed first.
const HmacCase kHmacCases[] = {
    {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
     std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

TEST(HmacSha1, Rfc2202Vectors) {
    for (const auto& c : kHmacCases) {
        unsigned char digest[20];
        // The message comes before the key, and the digest is 20 raw bytes without a terminator,
        // so the caller must supply room for all 20.
        hmac_sha1(c.message.c_str(), c.key.c_str(), digest);
        EXPECT_EQ(Hex(digest, 20), c.hex) << c.message;
    }
}

TEST(MD5Helper, NothingHashedGivesDigestOfEmptyInput) {
    MD5Helper md5;
    // Finalizing needs no earlier update; with nothing hashed it gives the digest of empty input,
    // the first row of the table.
    EXPECT_STREQ(md5.FinalizeHashHex(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5.GetTotal(), 0);
    EXPECT_FALSE(md5.IsActive());
}

TEST(MD5Helper, TotalSurvivesFinalizeUntilReset) {
    MD5Helper md5;
    md5.UpdateHash("abc", 3);
    EXPECT_TRUE(md5.IsActive());
    EXPECT_STREQ(md5.FinalizeHashHex(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5.GetTotal(), 3);
    // The next update starts a fresh digest while the total keeps counting.
    md5.UpdateHash("a", 1);
    // This is the digest of "a" alone, not of "abca", while the total below is 3 + 1 = 4.
    EXPECT_STREQ(md5.FinalizeHashHex(), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5.GetTotal(), 4);
    md5.Reset();
    EXPECT_EQ(md5.GetTotal(), 0);
}

TEST(MD5Helper, ResetDropsDigestInProgress) {
    MD5Helper md5;
    md5.UpdateHash("garbage", 7);
    md5.Reset();
    // Only these three bytes may enter the digest; anything left of the seven before the Reset
    // would change it.
    md5.UpdateHash("abc", 3);
    EXPECT_STREQ(md5.FinalizeHashHex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Helper, ChunksGiveTheOneShotDigest) {
    // Row 6 is the 80-digit input, longer than one 64-byte MD5 block. The index is fixed, so
    // reordering the table changes what this test covers.
    const std::string text = kMd5Cases[6].input;
    // The sizes fall on different sides of the block limit: 7 leaves a last piece of 3 bytes, 64
    // is exactly one block with 16 left over, and 65 crosses the limit in the first call.
    for (size_t chunk : {1u, 7u, 64u, 65u}) {
        MD5Helper md5;
        for (size_t at = 0; at < text.size(); at += chunk)
            md5.UpdateHash(text.data() + at, static_cast<int64_t>(std::min(chunk, text.size() - at)));
        EXPECT_STREQ(md5.FinalizeHashHex(), kMd5Cases[6].hex) << chunk;
    }
}

TEST(MD5Helper, NegativeLengthIsAnAssertion) {
    MD5Helper md5;
    // Stands for a failed read whose result is passed on as a length. Converted to an unsigned
    // size it would become huge, so it has to be refused before any byte is read or counted.
    const int failedRead = -1;
    const auto e = ThrownBy([&] { md5.UpdateHash("abc", failedRead); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(md5.GetTotal(), 0);
}

TEST(MD5Helper, FinalizeWritesRawDigestAndAcceptsNull) {
    MD5Helper md5;
    md5.UpdateHash("abc", 3);
    unsigned char digest[16];
    md5.FinalizeHash(digest);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    md5.UpdateHash("abc", 3);
    // With null the digest is thrown away, but the run still ends, so the helper is no longer
    // active.
    md5.FinalizeHash(nullptr);
    EXPECT_FALSE(md5.IsActive());
}

// Owns a file in /tmp for the length of one test: the constructor creates and fills it, the
// destructor deletes it.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        // mkstemp writes the final name over the X characters, so this must be a writable array
        // and path_ can be set only after the call.
        char name[] = "/tmp/kd_md5_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            // A short write is reported here, so that it is not mistaken for a hashing error
            // later.
            EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

TEST(MD5Helper, FileAcrossSeveralReads) {
    // Longer than two reads of 65536 bytes, not a multiple of the read size.
    std::string content(2 * MD5Helper::FileReadSize + 1234, '\0');
    // Gives the bytes a changing pattern over 2 * 65536 + 1234 = 132306 bytes, so the file needs
    // two full reads and a partial one.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    TempFile file(content);
    MD5Helper fromFile;
    ASSERT_TRUE(fromFile.UpdateHashFromFile(file.path()));
    EXPECT_EQ(fromFile.GetTotal(), static_cast<int64_t>(content.size()));
    CStr expected;
    // Hashes the same bytes from memory in one call, which makes the result independent of how the
    // file was split into reads.
    CalculateHashString(content.data(), content.size(), expected);
    EXPECT_EQ(fromFile.FinalizeHashHex(), expected);
}

TEST(MD5Helper, MissingFileOrDirectoryIsFalse) {
    MD5Helper md5;
    EXPECT_FALSE(md5.UpdateHashFromFile("/nonexistent/kd/file"));
    EXPECT_FALSE(md5.UpdateHashFromFile(nullptr));
    // A directory opens but cannot be read: a read error, not an empty file.
    EXPECT_FALSE(md5.UpdateHashFromFile("/tmp"));
    // None of the three failures may add to the total.
    EXPECT_EQ(md5.GetTotal(), 0);
}

}  // namespace
