// Plus-server requests without a network: the host rule, request paths,
// the resume block and byte-exact bodies for S3 (path and host style).
// Signatures are recomputed here from the string to sign, with the test
// support's own HMAC, so a body is checked down to its last byte.
#include <gtest/gtest.h>

#include <string>

#include "foundation/KDException.h"
#include "network/OVKelvorServerRequest.h"
#include "network/OVRequest.h"
#include "network/S3KelvorServerRequest.h"
#include "network/S3Request.h"
#include "network/ServerResumeData.h"
#include "network/UpdateHashData.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/shared/DeltaTestSupport.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

const char* const kDate = "Tue, 14 Nov 2023 22:13:20 GMT";  // the fixed clock, 1700000000
// Mixes characters that get encoded with ones that stay: the space becomes %20, the plus %2b and
// the two bytes after the tilde %c3%a9, while slash, parentheses and tilde are left as they are.
const char* const kName = "dir/a b+(1)~\xc3\xa9.txt";
// The S3 tests expect this key in another encoding than an object name: slashes become %2f and the
// space a plus, giving docs%2fa+b%2fc.txt. The OV test expects docs/a%20b/c.txt.
const char* const kResumeKey = "docs/a b/c.txt";
// Both headers also enter the signature, so SignedPut has to repeat their values; a change here
// needs the same change there.
const char* const kExtra = "Content-Type: text/plain\r\nx-amz-meta-mode: 644\r\n";

// The key has to equal the secret that the fixture passes to SetAccessKeys, or no expected
// Authorization line would match.
std::string Signature(const std::string& stringToSign) {
    return KDTestCrypto::Base64(KDTestCrypto::HmacSha1("secret", stringToSign));
}

// The signing lines for verb on resource, then the extra lines.
std::string Signed(const std::string& verb, const std::string& resource, const std::string& contentType = {},
                   const std::string& amzLines = {}, const std::string& extra = {}) {
    // The two line ends after the verb leave the Content-MD5 line empty. A plain GET signs "GET",
    // two empty lines, the date and the resource. Since amzLines stands directly before the
    // resource, it must bring its own line end.
    const std::string toSign = verb + "\n\n" + contentType + "\n" + kDate + "\n" + amzLines + resource;
    return std::string("Date: ") + kDate + "\r\nAuthorization: AWS AKID:" + Signature(toSign) + "\r\n" + extra;
}

// The signed form of the amz header has no space after the colon, while the header sent in kExtra
// keeps it.
std::string SignedPut(const std::string& resource) {
    return Signed("PUT", resource, "text/plain", "x-amz-meta-mode:644\n", kExtra);
}

// Passes the length along because a resume block begins with four binary bytes. For a small block
// the first of them is zero, and a copy up to the first zero byte would come out empty.
std::string Str(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Turns each CRLF into a single newline reference, so "a\r\nb\r\n" becomes "a&#xA;b&#xA;". The
// loop ends because the replacement holds no CRLF. Nothing else is escaped, which is enough for
// the signed headers passed in here.
std::string XmlLines(std::string h) {
    for (size_t at; (at = h.find("\r\n")) != std::string::npos;) h.replace(at, 2, "&#xA;");
    return h;
}

// An update key "uk-42" from a small table.
void LoadTable(UpdateHashData& hashData) {
    delta_test::Stored stored;
    stored.content = "x";
    const std::string answer = delta_test::Answer(stored);
    ASSERT_TRUE(hashData.FromStartUpdateAnswer(answer.data(), int64_t(answer.size())));
}

// Gives every S3 test the same keys, host, clock and bucket ID, so that expected bodies can be
// written down in full. Each test still has to call SetBucket itself, because that call also picks
// path or host style. plus_ gets the address of s3_ and is declared after it, so it is destroyed
// first.
class S3BodiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, "s3.golden.test");
        s3_.SetAccessKeys("AKID", "secret");
        // Starts at the second that kDate spells out; the Date line and the signature over it
        // depend on this.
        s3_.SetClock(KDFakeClock::AdvancingFrom(time_t(1700000000)));
        s3_.SetBucketID(17);
        plus_.SetStorageRequest(&s3_);
    }
    // The endpoint was replaced through a static call, so without the reset it would still apply
    // to later tests.
    void TearDown() override { LoopbackEndpoints::ResetAll(); }

    S3Request s3_;
    S3KelvorServerRequest plus_;
};

TEST_F(S3BodiesTest, PathStyle) {
    // "b/pre" means bucket b with the key prefix pre, and true selects path style, so both parts
    // show up at the front of each path.
    s3_.SetBucket("b/pre", true);
    const std::string object = "/b/pre/dir/a%20b%2b(1)~%c3%a9.txt";
    const std::string key = "/b/pre/docs%2fa+b%2fc.txt";
    EXPECT_EQ(Str(plus_.ObjectURL(kName)), object);
    EXPECT_EQ(Str(plus_.KeyPath(kResumeKey)), key);

    // In path style the signed resource is the very path that the body names, so object serves for
    // both. A CRLF follows the path here, where the update and resume bodies use a bare newline.
    EXPECT_EQ(Str(plus_.GetStartUpdatePostData(kName)), object + "\r\n" + Signed("GET", object));

    UpdateHashData hashData;
    LoadTable(hashData);
    // The update key from the hash table comes first, then the file size, the object and the
    // headers for the PUT.
    EXPECT_EQ(Str(plus_.GetUpdateFilePostData(kName, &hashData, 1000000, kExtra)),
              "uk-42\n1000000\n" + object + "\n" + SignedPut(object));

    // Starting and clearing a resume send no signed headers: the first has just key and total
    // size, the second the key alone.
    EXPECT_EQ(Str(plus_.GetStartResumePostData(kResumeKey, 1000000)), key + "\n1000000");
    EXPECT_EQ(Str(plus_.GetClearResumePostData(kResumeKey)), key);

    ServerResumeData resume;
    resume.resumeOffset = 400000;
    // The offset to resume from precedes the total size, and the resume key precedes the object.
    const std::string lines = "400000\n1000000\n" + key + "\n" + object + "\n" + SignedPut(object);
    // The length in front counts its own four bytes as well, hence the 4 added to the text's size.
    const std::string block = delta_test::BigEndian32(uint32_t(4 + lines.size())) + lines;
    EXPECT_EQ(Str(plus_.GetResumeUploadPostData(kResumeKey, kName, &resume, 1000000, kExtra)), block);

    const std::string chunk = "/b/pre/vault/c%26%3c1%3e";
    // Percent encoding has already removed & and < from the path, so it needs no XML escaping; the
    // headers need only their line ends replaced.
    EXPECT_EQ(Str(plus_.GetUploadChunkPostData(7, "vault/c&<1>")),
              "<upload><chunkid>7</chunkid><path>" + chunk + "</path><headers>" + XmlLines(Signed("PUT", chunk)) +
                  "</headers></upload>");
    // The instructions are free text, so &, <, > and the quotes have to arrive as XML entities.
    EXPECT_EQ(Str(plus_.GetDownloadChunkPostData("vault/c&<1>", CStr("keep 1-5 & <drop> \"6\""))),
              "<download><path>" + chunk + "</path><headers>" + XmlLines(Signed("GET", chunk)) +
                  "</headers><instructions>keep 1-5 &amp; &lt;drop&gt; &quot;6&quot;</instructions></download>");
}

TEST_F(S3BodiesTest, HostStyle) {
    // With host style the bucket moves into the host name and only the prefix pre is left in the
    // path. The object becomes a full URL, whereas the resume key stays a path without a host.
    s3_.SetBucket("b/pre", false);
    const std::string path = "/pre/dir/a%20b%2b(1)~%c3%a9.txt";
    const std::string object = "http://b.s3.golden.test" + path;
    const std::string key = "/pre/docs%2fa+b%2fc.txt";
    const std::string resource = "/b" + path;  // the signed resource names the bucket
    EXPECT_EQ(Str(plus_.ObjectURL(kName)), object);

    EXPECT_EQ(Str(plus_.GetStartUpdatePostData(kName)), object + "\r\n" + Signed("GET", resource));
    EXPECT_EQ(Str(plus_.GetStartResumePostData(kResumeKey, 5)), key + "\n5");
    ServerResumeData resume;
    resume.resumeOffset = 3;
    // The body names the URL, but the signature covers /b/pre/..., so the two texts differ here,
    // unlike in path style.
    const std::string lines = "3\n5\n" + key + "\n" + object + "\n" + SignedPut(resource);
    EXPECT_EQ(Str(plus_.GetResumeUploadPostData(kResumeKey, kName, &resume, 5, kExtra)),
              delta_test::BigEndian32(uint32_t(4 + lines.size())) + lines);
}

// Reads the length back out of the block instead of building it: it must equal the whole block's
// size. The 15 characters after it are "400000" and "1000000" with a newline each, 7 + 8.
TEST_F(S3BodiesTest, ResumeBlockBeginsWithItsLengthAndTheNumbers) {
    s3_.SetBucket("b", true);
    ServerResumeData resume;
    resume.resumeOffset = 400000;
    const std::string block = Str(plus_.GetResumeUploadPostData("k", "o", &resume, 1000000, nullptr));
    EXPECT_EQ(delta_test::ReadBigEndian32(block, 0), block.size());
    EXPECT_EQ(block.substr(4, 15), "400000\n1000000\n");
}

// One second more on the clock changes the Date line and with it the signature, so headers kept
// from the first call would make the two bodies equal.
TEST_F(S3BodiesTest, EveryBodySignsAnew) {
    s3_.SetBucket("b", true);
    const CStr first = plus_.GetStartUpdatePostData("o");
    s3_.SetClock(KDFakeClock::AdvancingFrom(time_t(1700000001)));
    EXPECT_NE(Str(plus_.GetStartUpdatePostData("o")), Str(first));
}

// No storage request is set on this object, and asking it for a body throws instead of returning
// an unsigned one.
TEST_F(S3BodiesTest, StorageRequestOfAnotherKindIsRefused) {
    S3KelvorServerRequest plus;
    EXPECT_THROW(plus.GetStartUpdatePostData("o"), KDException);
}

// Goes through the same bodies for the token-based store. There is no signature to compute; object
// and key are both full https URLs, and the key is encoded like an object name.
TEST(OVBodiesTest, EveryBody) {
    OVRequest ov;
    // The & and < in the token show where escaping happens: the plain bodies carry them raw, the
    // XML bodies as entities.
    ov.SetLoginInfo("store.golden.test/v1/AUTH_x", "tok&<en", false);
    ov.SetBucket("ovkd2-us-c", false);
    ov.SetClock(KDFakeClock::AdvancingFrom(time_t(1700000000)));
    OVKelvorServerRequest plus;
    plus.SetStorageRequest(&ov);
    const std::string base = "https://store.golden.test/v1/AUTH_x/ovkd2-us-c/";
    const std::string object = base + "dir/a%20b%2b(1)~%c3%a9.txt";
    const std::string key = base + "docs/a%20b/c.txt";
    const std::string token = std::string("Date: ") + kDate + "\r\nX-Storage-Token: tok&<en\r\n";
    // The default content type appears just where the caller gives none; withExtra brings its own
    // and has no second one.
    const std::string plain = token + "Content-Type: application/octet-stream\r\n";
    const char* extra = "Content-Type: text/plain\r\nX-Object-Meta-Mode: 644\r\n";
    const std::string withExtra = token + extra;

    EXPECT_EQ(Str(plus.GetStartUpdatePostData(kName)), object + "\r\n" + plain);
    UpdateHashData hashData;
    LoadTable(hashData);
    EXPECT_EQ(Str(plus.GetUpdateFilePostData(kName, &hashData, 1000000, extra)),
              "uk-42\n1000000\n" + object + "\n" + withExtra);
    EXPECT_EQ(Str(plus.GetStartResumePostData(kResumeKey, 1000000)), key + "\n1000000");
    EXPECT_EQ(Str(plus.GetClearResumePostData(kResumeKey)), key);
    ServerResumeData resume;
    resume.resumeOffset = 400000;
    const std::string lines = "400000\n1000000\n" + key + "\n" + object + "\n" + withExtra;
    EXPECT_EQ(Str(plus.GetResumeUploadPostData(kResumeKey, kName, &resume, 1000000, extra)),
              delta_test::BigEndian32(uint32_t(4 + lines.size())) + lines);

    const std::string chunk = base + "vault/c%26%3c1%3e";
    const std::string xmlToken =
        "Date: Tue, 14 Nov 2023 22:13:20 GMT&#xA;X-Storage-Token: tok&amp;&lt;en&#xA;"
        "Content-Type: application/octet-stream&#xA;";
    // A negative chunk ID is written with its sign.
    EXPECT_EQ(Str(plus.GetUploadChunkPostData(-1, "vault/c&<1>")),
              "<upload><chunkid>-1</chunkid><path>" + chunk + "</path><headers>" + xmlToken + "</headers></upload>");
    // The CRLF inside the instructions shrinks to one newline reference, the same as in the
    // headers.
    EXPECT_EQ(Str(plus.GetDownloadChunkPostData("vault/c&<1>", CStr("a\r\nb"))),
              "<download><path>" + chunk + "</path><headers>" + xmlToken +
                  "</headers><instructions>a&#xA;b</instructions></download>");
}

TEST(KelvorServerRequestTest, EuHostsGoToTheOneEuServer) {
    LoopbackEndpoints::Set(KDEndpoint::PlusServerEU, "plus-eu.stand-in.test");
    S3KelvorServerRequest plus;
    struct Case {
        const char* host;
        const char* stored;
    };
    // The cases fit a case-sensitive test on the start of the name: "eu" and "eu-west..." are
    // replaced by the one EU server, while "EU-west..." and "plus-eu..." are stored as given.
    const Case cases[] = {{"eu-west.plus.example", "plus-eu.stand-in.test"},
                          {"eu", "plus-eu.stand-in.test"},
                          {"EU-west.plus.example", "EU-west.plus.example"},
                          {"us.plus.example", "us.plus.example"},
                          {"plus-eu.example", "plus-eu.example"}};
    for (const Case& c : cases) {
        plus.SetPlusServer(CStr(c.host));
        EXPECT_STREQ(plus.GetPlusServer().GetString(), c.stored) << c.host;
    }
    // Caught by hand because the test also looks at the message, which is the text of the failed
    // condition.
    try {
        plus.SetPlusServer(CStr());
        ADD_FAILURE() << "an empty host is taken";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_STREQ(e.message.GetString(), "plusServer.NotEmpty()");
    }
    LoopbackEndpoints::ResetAll();
}

// The ticket's space, slash, plus, & and = are encoded, so it stays one query value, while ~ * ' (
// ) ! pass unchanged. A negative bucket ID keeps its sign.
TEST(KelvorServerRequestTest, RequestPath) {
    S3Request s3;
    s3.SetBucketID(-3);
    S3KelvorServerRequest plus;
    plus.SetStorageRequest(&s3);
    plus.SetLoginTicket(CStr("a b/c+d~e*f'g(h)!i&j=k\xc3\xa9"));
    EXPECT_STREQ(plus.BuildRequestPath("/kelvortools/startupdate", "00ff").GetString(),
                 "/kelvortools/startupdate?loginticket=a%20b%2fc%2bd~e*f'g(h)!i%26j%3dk%c3%a9&bucketid=-3"
                 "&machinekey=00ff");
    // A machine key is hex; anything else is encoded and cannot add query values.
    EXPECT_STREQ(plus.BuildRequestPath("/p", "ab&bucketid=1 #").GetString(),
                 "/p?loginticket=a%20b%2fc%2bd~e*f'g(h)!i%26j%3dk%c3%a9&bucketid=-3"
                 "&machinekey=ab%26bucketid%3d1%20%23");
}

}  // namespace
