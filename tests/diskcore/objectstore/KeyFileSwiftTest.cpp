// The key file on the local object store: written with a password through
// the S3 API and the Swift API, read back with it, refused with another, and
// carrying its crypt headers as the provider's metadata headers.

#include <unistd.h>

#include <memory>
#include <string>

#include "diskcore/AdvKeyFile.h"
#include "diskcore/KeyFileManager.h"
#include "diskcore/KeyManager.h"
#include "network/OVRequest.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

class KeyFileSwiftTest : public SwiftTest {
protected:
    // Writes a key file with "pw", reads it back and checks the stored headers.
    void RoundTrip(BaseStorageRequest& request, const char* prefix) {
        KeyManager keys;
        ActiveOperationList operations;
        KeyFileManager manager(&keys, "storage-secret", &operations, &request, prefix);
        manager.SetBucketPassword("", "pw", true, nullptr);
        const CStr written = keys.GetEncryptionKey();
        ASSERT_EQ(written.Len(), 44u);

        std::unique_ptr<AdvKeyFile> file(manager.ReadKeyFile("pw"));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->encryptionKey, written);
        EXPECT_TRUE(file->encryptFileNames);
        EXPECT_TRUE(file->HasDecryptionKey("storage-secret"));

        EXPECT_EQ(Code([&] { manager.ReadKeyFile("other"); }), xIncorrectBucketPassword);

        const CStr headers = request.GetFileHeaders("0.key");
        CStr crypt;
        CStr salt;
        EXPECT_TRUE(KelvorHTTP::ExtractHeader(CStr::FormatStatic("%scrypt: ", prefix), headers, crypt));
        EXPECT_TRUE(crypt.StartsWith("aes_salted_")) << crypt.GetString();
        EXPECT_TRUE(KelvorHTTP::ExtractHeader(CStr::FormatStatic("%scrypt-salt: ", prefix), headers, salt));
        EXPECT_EQ(salt.Len(), 32u);

        // The password's key set finds the stored hash; the body is not plain.
        KeyManager password;
        password.SetKeys("storage-secret", "pw", nullptr, false, nullptr);
        CStr hash;
        crypt.GetMiddle(11, 40, hash);
        EXPECT_EQ(std::string(password.GetKeyFromKeyHash(hash)), "pw");
    }
};

TEST_F(KeyFileSwiftTest, ThroughTheS3Api) { RoundTrip(request_, "x-amz-meta-"); }

TEST_F(KeyFileSwiftTest, ThroughTheSwiftApi) {
    const KDTestSwift& swift = KDTestSwift::Get();
    const std::string container = "ovkd2-us-" + std::to_string(getpid()) + "-keyfile";
    OVRequest request;
    request.SetLoginInfo(swift.StorageUrl().c_str(), swift.AuthToken().c_str(), false);
    request.SetClock(KDFakeClock::WithRealDates());
    request.CreateAndSetBucket(container.c_str(), "EU");
    RoundTrip(request, "X-Object-Meta-");
    request.DeleteBucketAndContents(container.c_str());
}

TEST_F(KeyFileSwiftTest, MissingKeyFileIsNoKeyFile) {
    KeyManager keys;
    ActiveOperationList operations;
    KeyFileManager manager(&keys, "storage-secret", &operations, &request_, "x-amz-meta-");
    EXPECT_EQ(std::unique_ptr<AdvKeyFile>(manager.ReadKeyFile("pw")), nullptr);
}

}  // namespace
