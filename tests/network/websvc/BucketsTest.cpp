// The online-disk list and bucket creation and deletion against the stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "network/KDWebServices.h"
#include "tests/network/websvc/WebServicesFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Checks how KDWebServices lists, creates and deletes online disks, and how it treats broken
// connections and bad answers. The peer gets its disks through SetState or a scripted answer for
// one path, the call runs with the fixture's ticket, and the test then looks at the records, the
// caught exception and the requests the peer saw. Items turns a list into a vector of the raw
// pointers from GetAt, so the list has to stay alive while they are used.
std::vector<FoundBucketInfo*> Items(const FoundBucketListPtr& list) {
    std::vector<FoundBucketInfo*> out;
    for (int i = 0; i < list->Count(); ++i) out.push_back(list->GetAt(i));
    return out;
}

using BucketsTest = WebServicesTicketTest;

TEST_F(BucketsTest, ListFillsEveryField) {
    extraSecrets_ = {"SECRET-of-personal", "pw-photos"};
    // The entries differ on purpose: the first fills the optional fields, the second leaves them
    // out to bring up the defaults, the third has an unknown account type, and the fourth is an
    // Orvane disk. With the third dropped, the Orvane disk is at index 2.
    Peer().SetState(R"({"buckets": [
        {"BucketName": "kd2-0123456789abcdef0123456789abcdef-us/photos", "AccessKey": "AKIASHARED0001",
         "SecretKey": "", "AccountType": "s3shared", "AccountName": "Shared", "ShuffleBucket": "old-photos",
         "BucketPassword": "pw-photos", "Access": "2", "BucketID": "7", "DisabledFeatures": "0",
         "PlusServer": "plus1.example.test", "LegacyDecryptionKeys": "k1,k2", "BackupVaultActionRequired": "1"},
        {"BucketName": "somebucket", "AccessKey": "AKIAPERS", "SecretKey": "SECRET-of-personal",
         "AccountType": "s3personal"},
        {"BucketName": "elsewhere", "AccessKey": "A", "SecretKey": "", "AccountType": "azure"},
        {"BucketName": "ovkd2-eu-music", "AccessKey": "{storage}", "SecretKey": "", "AccountType": "orvane"}]})");
    FoundBucketListPtr list = KDWebServices::GetBucketList(ticket_.c_str(), nullptr, false, nullptr);
    const auto items = Items(list);
    ASSERT_EQ(items.size(), 3u) << "the entry of an unknown account type is left out";

    const FoundBucketInfo& a = *items[0];
    EXPECT_STREQ(a.fileName, "kd2-0123456789abcdef0123456789abcdef-us/photos");
    EXPECT_STREQ(a.accessKey, "AKIASHARED0001");
    EXPECT_STREQ(a.secretKey, "");
    EXPECT_EQ(a.accountType, atSharedS3);
    EXPECT_STREQ(a.accountNickname, "Shared");
    EXPECT_EQ(a.type, btAdv);
    // The display name is the part of the long bucket name after the slash. For the Orvane disk
    // below, ovkd2-eu-music becomes music.
    EXPECT_STREQ(a.displayName, "photos");
    EXPECT_STREQ(a.password, "pw-photos");
    EXPECT_EQ(a.access, 2);
    EXPECT_EQ(a.bucketId, 7);
    // Compared with the list's own constant and not with the 0 in the entry above. CreateBucket
    // differs here, as its record keeps the number from the answer.
    EXPECT_EQ(a.disabledFeatures, KDWebServices::ListDisabledFeatures);
    EXPECT_STREQ(a.plusServer, "plus1.example.test");
    EXPECT_STREQ(a.shuffleBucket, "old-photos");
    // The comma-separated text k1,k2 is split into two keys. The count is asserted first because
    // the next line dereferences an element.
    ASSERT_EQ(a.legacyDecryptionKeys.Count(), 2);
    EXPECT_STREQ(*a.legacyDecryptionKeys.GetAt(0), "k1");
    EXPECT_EQ(a.backupVaultActionRequired, 1);

    EXPECT_EQ(items[1]->type, btCompatible);
    EXPECT_STREQ(items[1]->secretKey, "SECRET-of-personal");
    EXPECT_EQ(items[1]->disabledFeatures, -9);
    // An entry without a PlusServer gets the configured endpoint, and an Orvane entry gets the
    // Orvane one, as the last check of this test shows.
    EXPECT_STREQ(items[1]->plusServer, KDEndpoints::Get(KDEndpoint::PlusServer));

    const FoundBucketInfo& ov = *items[2];
    EXPECT_EQ(ov.accountType, atOrvane);
    EXPECT_EQ(ov.type, btAdvOV);
    EXPECT_STREQ(ov.displayName, "music");
    EXPECT_TRUE(ov.accessKey.StartsWith("localhost:")) << ov.accessKey.GetString();
    EXPECT_STREQ(ov.plusServer, KDEndpoints::Get(KDEndpoint::PlusServerOrvane));
}

TEST_F(BucketsTest, QueryValuesAreEncoded) {
    extraSecrets_ = {"sw itch/+"};
    KDWebServices::GetBucketList(ticket_.c_str(), nullptr, true, "sw itch/+");
    auto requests = Peer().Requests();
    // The first request is the login that obtained the ticket, so the list request is at index 1.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Query("personalaws"), "1");
    EXPECT_EQ(requests[1].Query("getsecretkey"), "sw itch/+");
    // Query returns the decoded value and cannot show how it was sent, so the raw target is
    // searched as well: the space goes out as a plus, the slash as %2f and the plus as %2b.
    EXPECT_NE(requests[1].target.find("&getsecretkey=sw+itch%2f%2b"), std::string::npos);

    KDWebServices::GetBucketList(ticket_.c_str(), nullptr, false, nullptr);
    requests = Peer().Requests();
    EXPECT_EQ(requests.back().Query("personalaws"), "0");
    // A null argument must leave the parameter out altogether, not send it empty.
    EXPECT_FALSE(requests.back().target.find("getsecretkey") != std::string::npos);
}

TEST_F(BucketsTest, ConnectionFailuresAreTriedAgainAfterPauses) {
    // Three attempts are reset and the fourth gets the peer's normal answer, so the call succeeds
    // after three pauses.
    Peer().Script(R"({"path": "/bucketlist.ashx", "responses": [{"action": "reset", "times": 3}]})");
    const auto start = std::chrono::steady_clock::now();
    FoundBucketListPtr list = KDWebServices::GetBucketList(ticket_.c_str(), nullptr, false, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(list->Count(), 3);
    // The lower bound proves that the three pauses really happen, together at least 2.9 seconds.
    // The upper bound leaves room for a slow machine but catches pauses that grow much longer.
    EXPECT_GE(seconds, 2.9);
    EXPECT_LT(seconds, 8.0);
    EXPECT_EQ(Peer().Requests().size(), 5u);  // the ticket's login and four attempts

    // One more reset uses up the fourth and last attempt, and the connection error then reaches
    // the caller.
    Peer().Script(R"({"path": "/bucketlist.ashx", "responses": [{"action": "reset", "times": 4}]})");
    const CaughtKDException t =
        ThrownBy([&] { KDWebServices::GetBucketList(ticket_.c_str(), nullptr, false, nullptr); });
    EXPECT_EQ(t.code, xRecvDisconnected);
}

TEST_F(BucketsTest, BadAnswersFailAtOnce) {
    // The status is judged before the content, so the 500 row gives xHTTPBadResult although its
    // body is readable XML. With status 200, cut-off XML, a wrong root element and a missing
    // BucketName are parse failures, while a negative BackupVaultActionRequired is caught by an
    // assertion.
    struct Case {
        const char* response;
        int code;
        const char* messageStart;
    } cases[] = {
        {R"({"status": 500, "body": "<Error><Code>Busy</Code></Error>"})", xHTTPBadResult, " (500) Error Code: Busy"},
        {R"({"status": 200, "body": "<Success><Bucket>"})", xXMLParseFailed,
         "Failed to parse get online disk list response (200)"},
        {R"({"status": 200, "body": "<Failure/>"})", xXMLParseFailed, ""},
        {R"({"status": 200, "body": "<Success><Bucket><AccessKey>a</AccessKey><SecretKey/></Bucket></Success>"})",
         xXMLParseFailed, "Missing required element"},
        {R"({"status": 200, "body": "<Success><Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey/><BackupVaultActionRequired>-2</BackupVaultActionRequired></Bucket></Success>"})",
         xAssertFailed, "0 <= bvv"},
    };
    for (const Case& c : cases) {
        Peer().Script(std::string(R"({"path": "/bucketlist.ashx", "responses": [)") + c.response + "]}");
        // Taken just before the call, so the count below leaves out the login and the requests of
        // earlier rows.
        const int64_t since = Peer().NextSeq();
        const CaughtKDException t =
            ThrownBy([&] { KDWebServices::GetBucketList(ticket_.c_str(), nullptr, false, nullptr); });
        EXPECT_EQ(t.code, c.code) << c.response;
        EXPECT_EQ(t.message, c.messageStart) << c.response;
        EXPECT_EQ(Peer().Requests(since).size(), 1u) << "status and content errors are not retried";
    }
}

TEST_F(BucketsTest, CreateAndDeleteBuckets) {
    // Shared and personal Amazon accounts are both sent as s3managed, so the server cannot tell
    // them apart by buckettype.
    struct Case {
        BucketAccountType type;
        BucketLocation location;
        const char* buckettype;
        const char* locationText;
    } cases[] = {
        {atGoogleStorage, blEU, "googles3", "eu"},
        {atSharedS3, blUS, "s3managed", "us"},
        {atAmazonPersonal, blEU, "s3managed", "eu"},
        {atOrvane, blUS, "orvane", "us"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The number keeps the names apart, from new disk/0 to new disk/3, and the space and slash
        // have to survive the encoding. The first of them is deleted after the loop.
        const std::string name = "new disk/" + std::to_string(n++);
        auto info = KDWebServices::CreateBucket(ticket_.c_str(), name.c_str(), c.type, c.location, nullptr);
        ASSERT_TRUE(info) << c.buckettype;
        EXPECT_STREQ(info->fileName, name.c_str());
        EXPECT_EQ(info->disabledFeatures, 4) << "the created record keeps the answer's features";
        EXPECT_EQ(info->bucketId, 99);
        const auto created = Calls()["calls"]["created"];
        // The peer's record grows with each pass, so the last entry is the one made by this call.
        EXPECT_EQ(created[created.Size() - 1]["buckettype"].AsString(), c.buckettype);
        EXPECT_EQ(created[created.Size() - 1]["location"].AsString(), c.locationText);
        EXPECT_EQ(created[created.Size() - 1]["bucketname"].AsString(), name);
    }
    KDWebServices::DeleteBucket(ticket_.c_str(), "new disk/0", nullptr);
    EXPECT_EQ(Calls()["calls"]["deleted"][0].AsString(), "new disk/0");
    // The disk is already gone, so deleting it again must throw and not pass silently. The
    // server's own reason is kept in serverCode.
    const CaughtKDException t = ThrownBy([&] { KDWebServices::DeleteBucket(ticket_.c_str(), "new disk/0", nullptr); });
    EXPECT_EQ(t.code, xHTTPBadResult);
    EXPECT_EQ(t.serverCode, "NoSuchBucket");
}

TEST_F(BucketsTest, CreateBucketAnswers) {
    // In the first row an unknown account type is no error: code stays 0 but no record comes back,
    // so callers have to check the pointer even when nothing was thrown. The other rows throw.
    struct Case {
        const char* body;
        int code;
        bool record;
    } cases[] = {
        {"<Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey/><AccountType>azure</AccountType>"
         "</Bucket>",
         0, false},
        {"<Success/>", xXMLParseFailed, false},
        {"<Bucket>", xXMLParseFailed, false},
        {"<Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey/>"
         "<BackupVaultActionRequired>-1</BackupVaultActionRequired></Bucket>",
         xAssertFailed, false},
    };
    for (const Case& c : cases) {
        // The bodies are bare XML, so Quote turns them into JSON strings before they go into the
        // script.
        Peer().Script(std::string(R"({"path": "/managebucket.ashx", "responses": [{"body": )") +
                      KDTestJson::Quote(c.body) + "}]}");
        // Declared outside the lambda so that it can be examined after a throw, when the
        // assignment never took place and it is still empty.
        std::unique_ptr<FoundBucketInfo> info;
        const CaughtKDException t =
            ThrownBy([&] { info = KDWebServices::CreateBucket(ticket_.c_str(), "x", atSharedS3, blUS, nullptr); });
        EXPECT_EQ(t.code, c.code) << c.body;
        EXPECT_EQ(bool(info), c.record) << c.body;
        if (c.code == xXMLParseFailed) {
            EXPECT_EQ(t.message, "Failed to parse create online disk response (200)") << c.body;
        }
    }
}

TEST_F(BucketsTest, WrongTicketIsRefused) {
    const CaughtKDException t =
        ThrownBy([&] { KDWebServices::GetBucketList("no-such-ticket", nullptr, false, nullptr); });
    // A refused ticket has the same code as other HTTP failures; only serverCode tells the caller
    // that the ticket was the reason.
    EXPECT_EQ(t.code, xHTTPBadResult);
    EXPECT_EQ(t.serverCode, "InvalidTicket");
}

}  // namespace
