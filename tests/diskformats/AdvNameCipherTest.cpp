// Encrypted names: known answers against OpenSSL's command line, the name
// alphabet, the vector of a marker, and stored names that are refused.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "diskcore/KeyManager.h"
#include "diskformats/AdvNameCipher.h"
#include "tests/support/shared/CaughtException.h"

namespace {

constexpr const char* kMarker = "00105e5f0123456789abcdef01234567";

// Encrypt and Decrypt wrap one shared cipher with a fixed key, so a test can compare stored forms
// with known answers and turn them back into names. The marker defaults to kMarker and is replaced
// only where its effect is tested.
class NameCipherTest : public ::testing::Test {
protected:
    static AdvNameCipher MakeCipher() {
        unsigned char key[32];
        // Key bytes 00 to 1f, the same key the OpenSSL command below is given; the known answers
        // hold for no other.
        for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
        return AdvNameCipher(key);
    }
    std::string Encrypt(const std::string& name, const char* marker = kMarker) {
        return cipher_.EncryptFilename(name.data(), name.size(), marker).GetString();
    }
    std::string Decrypt(const std::string& stored, const char* marker = kMarker) {
        // Decryption overwrites the buffer it is given, so it works on a writable, terminated
        // copy. Reading back up to the first NUL gives the name without its padding.
        std::string buffer = stored + '\0';
        cipher_.DecryptFilename(buffer.data(), marker);
        return buffer.c_str();
    }

    AdvNameCipher cipher_ = MakeCipher();
};

// openssl enc -aes-256-cbc -nopad -K 000102...1f -iv 00105e5f0123456789abcdef01234567
TEST_F(NameCipherTest, KnownAnswersAndLengths) {
    // Sixteen bytes fill one block exactly and get no extra block: 16 bytes make 24 characters,
    // with '_' as the pad.
    const std::string sixteen = Encrypt("report-2024.txt!");
    EXPECT_EQ(sixteen, "uliZKbJAJdrzq2kDPwz65Q__");
    EXPECT_EQ(sixteen.size(), 24u);

    // One byte more takes a second block: 32 bytes make 44 characters. The first 21 characters
    // match the shorter name's, as the first block is the same.
    const std::string seventeen = Encrypt("report-2024.txt!x");
    EXPECT_EQ(seventeen, "uliZKbJAJdrzq2kDPwz65fTJeab0Z]mT3NBgvLaJfI8_");
    EXPECT_EQ(seventeen.size(), 44u);

    EXPECT_EQ(Encrypt(""), "");
    EXPECT_EQ(Encrypt(std::string(48, 'a')).size(), 64u);
    EXPECT_EQ(Decrypt(sixteen), "report-2024.txt!");
    EXPECT_EQ(Decrypt(seventeen), "report-2024.txt!x");
    EXPECT_EQ(Decrypt(""), "");
}

TEST_F(NameCipherTest, StoredFormUsesTheNameAlphabetOnly) {
    // Starts at 1 because a NUL would end the name when it is read back.
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    for (size_t length : {1u, 15u, 16u, 31u, 200u, 255u}) {
        const std::string name = all.substr(0, length);
        const std::string stored = Encrypt(name);
        EXPECT_EQ(stored.find_first_of("/+="), std::string::npos) << stored;
        EXPECT_EQ(Decrypt(stored), name);
    }
}

TEST_F(NameCipherTest, TheMarkerIsTheVector) {
    const char* other = "01105e5f0123456789abcdef01234567";
    EXPECT_NE(Encrypt("same name", kMarker), Encrypt("same name", other));
    // A wrong vector is not detected. In this mode it only changes the first block: the markers
    // differ by 01 in the first byte, so 's' comes back as 'r'.
    EXPECT_NE(Decrypt(Encrypt("same name", kMarker), other), "same name");
}

TEST_F(NameCipherTest, StoredNamesThatAreNotBase64OfWholeBlocksAreRefused) {
    const std::string valid = Encrypt("report-2024.txt!");
    for (const std::string& stored : {
             std::string("abc"),                       // not groups of four
             std::string("uliZKbJAJdrzq2kDPwz65Q_"),   // one character short
             std::string("YWJj"),                      // 3 bytes
             std::string("uliZKbJAJdrzq2kDPwz65Q"),    // pad missing
             std::string("uliZKbJAJdrzq2kDPwz6!Q__"),  // not in the alphabet
             std::string("uliZKbJAJ_rzq2kDPwz65Q__"),  // pad inside
             std::string("uliZKbJAJdrzq2kDPwz65Q_A"),  // pad before the end
             std::string("uliZKbJAJdrzq2kDPwz65Qab"),  // 18 bytes
             std::string(1400, 'A'),                   // longer than any name
         }) {
        SCOPED_TRACE(stored);
        // The name is checked in a copy, so the refused text can be compared afterwards with what
        // went in.
        std::string buffer = stored + '\0';
        const auto thrown = ThrownBy([&] { cipher_.DecryptFilename(buffer.data(), kMarker); });
        EXPECT_EQ(thrown.code, xInvalidFilename);
        EXPECT_EQ(thrown.message, "Invalid encrypted name: " + stored);
        // A refusal leaves the buffer as it was, with no half-decoded text in it.
        EXPECT_EQ(buffer.c_str(), stored);
    }
    // The same cipher still decrypts after all the refusals, so a failed call leaves no state
    // behind.
    EXPECT_EQ(Decrypt(valid), "report-2024.txt!");
}

// One cipher serves every thread of the disk at once.
TEST_F(NameCipherTest, SharedByThreads) {
    std::vector<std::thread> threads;
    // Each thread adds to its own slot and the vector never grows, so the counts need no lock.
    // They may be read only after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < 300; ++i) {
                const std::string name = "thread " + std::to_string(t) + " name " + std::to_string(i);
                const CStr stored = cipher_.EncryptFilename(name.data(), name.size(), kMarker);
                std::string buffer = std::string(stored.GetString()) + '\0';
                cipher_.DecryptFilename(buffer.data(), kMarker);
                failures[t] += buffer.c_str() != name;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(MarkerToInitVector, HexPairsOfTheFirst32Characters) {
    // Bytes not listed in iv are zero, so {0x0a} expects fifteen zero bytes after it. Pairs that
    // are not hex, and a lone last digit, give zero; upper case is accepted, and characters past
    // the 32nd are ignored.
    struct VectorCase {
        const char* marker;
        unsigned char iv[16];
    } cases[] = {
        {kMarker, {0x00, 0x10, 0x5e, 0x5f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67}},
        {"ROOT", {0x00, 0x00}},
        {"0a1", {0x0a}},
        {"zz11ABcd", {0x00, 0x11, 0xab, 0xcd}},
        {"ffffffffffffffffffffffffffffffff0102",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"", {}},
        {nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker ? c.marker : "(null)");
        unsigned char iv[16];
        // Filled with a non-zero byte first, so any byte the function leaves unwritten shows up,
        // above all for the short, empty and null markers.
        memset(iv, 0x5a, sizeof iv);
        MarkerToInitVector(iv, c.marker);
        EXPECT_EQ(memcmp(iv, c.iv, 16), 0);
    }
}

TEST(AdvNameCipherFromKeys, OnlyWhenTheKeySetEncryptsNames) {
    KeyManager keys;
    // Without name encryption in the key set the factory gives null, so callers must test for it
    // before use.
    keys.SetKeys("d", "e", nullptr, false, nullptr);
    EXPECT_EQ(AdvNameCipher::FromKeyManager(keys), nullptr);

    keys.SetKeys("d", "e", nullptr, true, "FileNameKeyText");
    const auto cipher = AdvNameCipher::FromKeyManager(keys);
    ASSERT_NE(cipher, nullptr);
    unsigned char key[32];
    ASSERT_TRUE(keys.GetFileNameKey(key));
    const AdvNameCipher same(key);
    // Equal key, name and marker always give the same stored form, so a match shows that the
    // factory took the key that GetFileNameKey returns.
    EXPECT_STREQ(cipher->EncryptFilename("a.txt", 5, kMarker), same.EncryptFilename("a.txt", 5, kMarker));
}

}  // namespace
