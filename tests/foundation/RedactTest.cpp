// Masking of secrets in texts that leave the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KRedact.h"

namespace {

TEST(Redact, MasksSecretValuesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no secrets here: mode=33188", "no secrets here: mode=33188"},
        {"Authorization: AWS AKID:sig\nHost: b\n", "Authorization: [redacted]\nHost: b\n"},
        {"proxy-authorization:Basic dXNlcg==\r\n", "proxy-authorization:[redacted]\r\n"},
        {"HTTP/1.1 200|Set-Cookie: sid=1|Date: x", "HTTP/1.1 200|Set-Cookie: [redacted]|Date: x"},
        {"x-amz-security-token: abc", "x-amz-security-token: [redacted]"},
        {"/a?X-Amz-Credential=AK%2F1&X-Amz-Signature=ff&x=1",
         "/a?X-Amz-Credential=[redacted]&X-Amz-Signature=[redacted]&x=1"},
        {"?ticket=T1&diskId=5", "?ticket=[redacted]&diskId=5"},
        {"Signature=abc, SignedHeaders=host", "Signature=[redacted], SignedHeaders=host"},
        {"<secretKey>wJal</secretKey><accessKey>AKID</accessKey>",
         "<secretKey>[redacted]</secretKey><accessKey>AKID</accessKey>"},
        {"<password modified=\"1\">pw</password>", "<password modified=\"1\">[redacted]</password>"},
        {"<Key>photos/a.jpg</Key>", "<Key>photos/a.jpg</Key>"},
        {"<BucketPassword>pw</BucketPassword>", "<BucketPassword>[redacted]</BucketPassword>"},
        {"<SignatureProvided>ab</SignatureProvided>", "<SignatureProvided>[redacted]</SignatureProvided>"},
        {"<password/><x>1</x>", "<password/><x>1</x>"},
        {"encryptionKey=k1 next", "encryptionKey=[redacted] next"},
        {"password=", "password="},
        {"/login?pwd=p1&user=u", "/login?pwd=[redacted]&user=u"},
        {"", ""},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_STREQ(RedactSecrets(in.c_str()).GetString(), expected.c_str()) << in;
    }
    EXPECT_STREQ(RedactSecrets(nullptr).GetString(), "");
}

TEST(Redact, MaskingTwiceChangesNothing) {
    for (const char* text : {"GET /x?loginticket=abc&pwd=p HTTP/1.1\r\nAuthorization: AWS a:b\r\n",
                             "<password>pw</password> Signature=s1, x-amz-security-token: t"}) {
        const CStr once = RedactSecrets(text);
        EXPECT_STREQ(RedactSecrets(once.GetString()).GetString(), once.GetString()) << text;
    }
}

TEST(Redact, SecretNames) {
    for (const char* name : {"password", "Password", "x-amz-security-token", "Signature", "ticket", "Cookie",
                             "secretKey", "privateKey", "sig", "pwd", "loginticket", "login_ticket", "secretkey",
                             "X-Auth-Token", "X-Storage-Token", "Proxy-Authorization"}) {
        EXPECT_TRUE(IsSecretName(name)) << name;
    }
    for (const char* name : {"Key", "accessKey", "AWSAccessKeyId", "publicKey", "mode", "Host", "id", "signed"}) {
        EXPECT_FALSE(IsSecretName(name)) << name;
    }
}

}  // namespace
