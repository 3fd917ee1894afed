// Masking of secrets in texts that leave the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KRedact.h"

namespace {

// Where a masked value ends depends on its form. A header value runs to the line end or to a '|',
// blanks included; a name=value pair ends at '&', a comma or a blank; an element's text ends at
// its closing tag. Empty values stay empty, so the marker appears only where something was hidden.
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
        // The input is streamed into the failure message because the rows have no names of their
        // own.
        EXPECT_STREQ(RedactSecrets(in.c_str()).GetString(), expected.c_str()) << in;
    }
    // Null input gives an empty text, so the result can be printed without a check.
    EXPECT_STREQ(RedactSecrets(nullptr).GetString(), "");
}

// Faults and events of the XML-RPC layer carry whole documents: attribute
// values and members named like secrets are masked there too.
TEST(Redact, MasksValuesInsideDocuments) {
    // An attribute value is masked up to its matching quote, blanks included, or to the end of the
    // text if that quote is missing. Outside a tag, "password = plain words" is ordinary prose and
    // stays. In a struct member the name decides about the value that follows it: with the name
    // credentials, the nested user value bob is masked too, while the same user member on its own
    // is kept. Masking ends with the secret member, so the mode value 7 after it survives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<disk secretKey='wJal/K' name='d1'/>", "<disk secretKey='[redacted]' name='d1'/>"},
        {"<disk secretKey=\"wJal K\" accessKey=\"AKID\"/>", "<disk secretKey=\"[redacted]\" accessKey=\"AKID\"/>"},
        {"<a password = \"p w\">", "<a password = \"[redacted]\">"},
        {"<a password=\"\">", "<a password=\"\">"},
        {"<a loginTicket='unterminated", "<a loginTicket='[redacted]"},
        {"the password = plain words", "the password = plain words"},
        {"<member><name>password</name><value><string>pw1</string></value></member>",
         "<member><name>password</name><value><string>[redacted]</string></value></member>"},
        {"<member><name>loginTicket</name>\n<value>T1</value></member>",
         "<member><name>loginTicket</name>\n<value>[redacted]</value></member>"},
        {"<member><name> secretKey </name><value><base64>d0p=</base64></value></member>",
         "<member><name> secretKey </name><value><base64>[redacted]</base64></value></member>"},
        {"<member><name>credentials</name><value><struct><member><name>user</name><value>bob</value></member>"
         "</struct></value></member><member><name>mode</name><value>7</value></member>",
         "<member><name>credentials</name><value><struct><member><name>user</name><value>[redacted]</value></member>"
         "</struct></value></member><member><name>mode</name><value>7</value></member>"},
        {"<member><name>user</name><value>bob</value></member>",
         "<member><name>user</name><value>bob</value></member>"},
        {"<member><name>password</name><value></value></member>",
         "<member><name>password</name><value></value></member>"},
        {"<name>password</name> and no value", "<name>password</name> and no value"},
        {"<name>password", "<name>password"},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_STREQ(RedactSecrets(in.c_str()).GetString(), expected.c_str()) << in;
        // The expected text is fed in again. The marker must count as an ordinary value that is
        // replaced by itself, or repeated masking would nest or lengthen it, notably after an
        // unterminated quote.
        EXPECT_STREQ(RedactSecrets(expected.c_str()).GetString(), expected.c_str()) << "masked twice: " << in;
    }
}

// Unlike the tables above, this mixes several forms in one text and compares the second pass with
// the first, so it holds whatever the exact masked text is.
TEST(Redact, MaskingTwiceChangesNothing) {
    for (const char* text : {"GET /x?loginticket=abc&pwd=p HTTP/1.1\r\nAuthorization: AWS a:b\r\n",
                             "<password>pw</password> Signature=s1, x-amz-security-token: t"}) {
        const CStr once = RedactSecrets(text);
        EXPECT_STREQ(RedactSecrets(once.GetString()).GetString(), once.GetString()) << text;
    }
}

// The list pairs spellings such as password and Password, or secretKey and secretkey, so the match
// must not depend on case. Separators vary as well: loginticket and login_ticket are both secret.
TEST(Redact, SecretNames) {
    for (const char* name : {"password", "Password", "x-amz-security-token", "Signature", "ticket", "Cookie",
                             "secretKey", "privateKey", "sig", "pwd", "loginticket", "login_ticket", "secretkey",
                             "X-Auth-Token", "X-Storage-Token", "Proxy-Authorization"}) {
        EXPECT_TRUE(IsSecretName(name)) << name;
    }
    // These names contain parts of secret ones, so a plain substring search would fail here.
    // Searching for "key" would hide accessKey and publicKey, and searching for "sig" would hide
    // signed. Access key identifiers count as public, and Key must stay readable because it
    // carries object names such as photos/a.jpg.
    for (const char* name : {"Key", "accessKey", "AWSAccessKeyId", "publicKey", "mode", "Host", "id", "signed"}) {
        EXPECT_FALSE(IsSecretName(name)) << name;
    }
}

}  // namespace
