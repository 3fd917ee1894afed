/*
 * Fills a key manager with public and private keys, then checks which signatures it recognises and
 * which key it signs with. Entries are found by the text of the public key and may also hold the
 * private key. Signing needs a hint naming an entry with a private key, or exactly one private key
 * in the store. Results are cross-checked with the free functions ECCSign and ECCVerify.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ECCKeyManager.h"
#include "foundation/ECCSignature.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// The two keys have 64 and 48 digits, which puts them on different curves, so one manager has to
// handle both.
const char* const kPrivateA = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const char* const kPrivateB = "6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4";
const unsigned char kData[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

class ECCKeyManagerTest : public ::testing::Test {
protected:
    void ExpectSignError(const char* hint, const char* message) {
        const auto e = ThrownBy([&] { keys.Sign(kData, sizeof kData, hint); });
        // A failed ASSERT leaves only this helper, and the calling test goes on with its next
        // step.
        ASSERT_TRUE(e) << message;
        EXPECT_EQ(e.code, xSignError);
        EXPECT_STREQ(e.message.c_str(), message);
    }

    ECCKeyManager keys;
    const CStr publicA = ECCPrivateToPublic(kPrivateA);
    const CStr publicB = ECCPrivateToPublic(kPrivateB);
};

TEST_F(ECCKeyManagerTest, PrivateKeyStoredUnderItsPublicKey) {
    EXPECT_TRUE(keys.AddPrivateKey(kPrivateA));
    EXPECT_TRUE(keys.IsPublicKeyRecognized(publicA));
    CStr lower(publicA);
    lower.MakeLower();
    EXPECT_FALSE(keys.IsPublicKeyRecognized(lower));  // exact text only
    const CStr sig = keys.Sign(kData, sizeof kData, nullptr);
    EXPECT_TRUE(ECCVerify(kData, sizeof kData, sig, publicA));
    EXPECT_TRUE(keys.IsSignatureRecognized(kData, sizeof kData, sig));
}

TEST_F(ECCKeyManagerTest, NullEmptyAndUnusableKeysIgnored) {
    keys.AddPublicKey(nullptr);
    keys.AddPublicKey("");
    EXPECT_FALSE(keys.AddPrivateKey(nullptr));
    EXPECT_FALSE(keys.AddPrivateKey(""));
    EXPECT_FALSE(keys.AddPrivateKey("not hex"));
    // Refused keys must leave no entry behind, not even an empty one.
    EXPECT_EQ(keys.GetPublicKeys()->Count(), 0);
}

TEST_F(ECCKeyManagerTest, SignatureRecognisedByAnyStoredKey) {
    keys.AddPublicKey(publicB);
    keys.AddPublicKey(publicA);
    // The manager holds only public keys here, so the signatures are made outside it.
    const CStr sigA = ECCSign(kData, sizeof kData, kPrivateA);
    const CStr sigB = ECCSign(kData, sizeof kData, kPrivateB);
    EXPECT_TRUE(keys.IsSignatureRecognized(kData, sizeof kData, sigA));
    EXPECT_TRUE(keys.IsSignatureRecognized(kData, sizeof kData, sigB));
    EXPECT_FALSE(keys.IsSignatureRecognized(kData, sizeof kData - 1, sigA));
    EXPECT_FALSE(keys.IsSignatureRecognized(kData, sizeof kData, "garbage"));
}

TEST_F(ECCKeyManagerTest, HintChoosesThePrivateKey) {
    keys.AddPrivateKey(kPrivateA);
    keys.AddPrivateKey(kPrivateB);
    EXPECT_TRUE(ECCVerify(kData, sizeof kData, keys.Sign(kData, sizeof kData, publicB), publicB));
    EXPECT_TRUE(ECCVerify(kData, sizeof kData, keys.Sign(kData, sizeof kData, publicA), publicA));
}

TEST_F(ECCKeyManagerTest, SignErrors) {
    ExpectSignError(nullptr, "Expected 1 private key, found 0.");
    keys.AddPublicKey(publicA);
    // A public key alone does not count as a private one, so the number found stays 0.
    ExpectSignError(nullptr, "Expected 1 private key, found 0.");
    ExpectSignError("02ABCDEF", "Hint key not found in key manager.");
    ExpectSignError(publicA, "Hint key has no private key.");
    // The entry for publicA already exists without a private key. This call has to fill it in, or
    // the count below would be 1 instead of 2.
    keys.AddPrivateKey(kPrivateA);
    keys.AddPrivateKey(kPrivateB);
    ExpectSignError(nullptr, "Expected 1 private key, found 2.");
    // An empty hint is treated like null, not as a key that cannot be found.
    ExpectSignError("", "Expected 1 private key, found 2.");
}

// Both calls use the same public key text, so the later one overwrites the entry and the private
// key is lost. The order of calls therefore matters.
TEST_F(ECCKeyManagerTest, PublicKeyReplacesPrivateEntry) {
    keys.AddPrivateKey(kPrivateA);
    keys.AddPublicKey(publicA);
    ExpectSignError(nullptr, "Expected 1 private key, found 0.");
    EXPECT_EQ(keys.GetPublicKeys()->Count(), 1);
}

TEST_F(ECCKeyManagerTest, GetPublicKeysListsEveryKeyOnce) {
    keys.AddPrivateKey(kPrivateA);
    keys.AddPublicKey(publicB);
    keys.AddPublicKey(publicB);
    const auto all = keys.GetPublicKeys();
    ASSERT_EQ(all->Count(), 2);
    std::set<std::string> seen{all->GetAt(0)->GetString(), all->GetAt(1)->GetString()};
    EXPECT_EQ(seen, (std::set<std::string>{publicA.GetString(), publicB.GetString()}));
}

TEST_F(ECCKeyManagerTest, VerifyWhileKeysAreAdded) {
    keys.AddPrivateKey(kPrivateA);
    const CStr sig = ECCSign(kData, sizeof kData, kPrivateA);
    std::thread adder([&] {
        for (int i = 1; i <= 200; ++i) {
            char key[65];
            // Padding to 64 digits keeps each key at the 256-bit width, and the buffer of 65 has
            // room for the terminator.
            snprintf(key, sizeof key, "%064x", i);
            keys.AddPublicKey(ECCPrivateToPublic(key));
        }
    });
    // The test takes no lock of its own, so the manager has to guard its store while the other
    // thread adds keys.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(keys.IsSignatureRecognized(kData, sizeof kData, sig));
    adder.join();
    // The 200 added keys are distinct and join the one stored before the thread started.
    EXPECT_EQ(keys.GetPublicKeys()->Count(), 201);
}

}  // namespace
