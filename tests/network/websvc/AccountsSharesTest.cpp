// Personal accounts, sub-account passwords, shares and the shuffle notice
// against the stand-in.
#include <gtest/gtest.h>

#include "foundation/KMachineKey.h"
#include "network/FileShareClientKey.h"
#include "network/KDWebServices.h"
#include "tests/network/websvc/WebServicesFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using AccountsSharesTest = WebServicesTicketTest;

// Drives the KDWebServices calls for accounts, passwords, shares and shuffle notices against a
// local peer and checks both ends of the exchange. A test prepares the peer with SetState or with
// scripted answers for one path, makes the call, and then reads the returned record, the code
// caught by ThrownBy, or what the peer noted in Calls(). Scripted answers are used up in order and
// the peer's records are read by index, so adding or moving a call inside a test shifts what the
// later lines see.
TEST_F(AccountsSharesTest, PersonalAccounts) {
    FoundAwsAccountListPtr list = KDWebServices::GetAwsAccounts(ticket_.c_str(), nullptr);
    ASSERT_EQ(list->Count(), 2);
    EXPECT_STREQ(list->GetAt(0)->nickname, "Mine");
    EXPECT_STREQ(list->GetAt(0)->accessKey, "AKIAMINE");
    EXPECT_TRUE(list->GetAt(0)->hasSecretKey);
    EXPECT_FALSE(list->GetAt(1)->hasSecretKey) << "only a leading 1 counts";

    // The two calls below take these answers in turn. The first is well-formed but holds no
    // account list, the second is cut off inside a tag, and both have to end in the same code
    // rather than in an empty list.
    Peer().Script(R"({"path": "/manageawsaccount.ashx", "responses": [{"body": "<Success><Other/></Success>"},
                                                                       {"body": "<Success"}]})");
    EXPECT_EQ(ThrownBy([&] { KDWebServices::GetAwsAccounts(ticket_.c_str(), nullptr); }).code, xXMLParseFailed);
    EXPECT_EQ(ThrownBy([&] { KDWebServices::GetAwsAccounts(ticket_.c_str(), nullptr); }).code, xXMLParseFailed);
}

TEST_F(AccountsSharesTest, AddAccountSendsTheKeyOnlyWhenGiven) {
    extraSecrets_ = {"wJal/rXU+tnFEMI"};
    // The secret contains a slash and a plus. A plus left unescaped would decode to a space, so
    // the comparison with puts[0] also covers the encoding.
    KDWebServices::AddUpdateAwsAccount(ticket_.c_str(), "my acct", "AKIA1", "wJal/rXU+tnFEMI", nullptr);
    KDWebServices::AddUpdateAwsAccount(ticket_.c_str(), "my acct", "AKIA1", nullptr, nullptr);
    const auto puts = Calls()["calls"]["aws_puts"];
    ASSERT_EQ(puts.Size(), 2u);
    EXPECT_EQ(puts[0]["nickname"].AsString(), "my acct");
    EXPECT_EQ(puts[0]["secretkey"].AsString(), "wJal/rXU+tnFEMI");
    // Asks for the presence of the field, since an empty secretkey would be a different message to
    // the server than none at all.
    EXPECT_FALSE(puts[1].Has("secretkey"));
}

TEST_F(AccountsSharesTest, SubAccountPasswords) {
    extraSecrets_ = {"n3w pass"};
    EXPECT_FALSE(KDWebServices::IsSubAccountPasswordUpdatable(ticket_.c_str(), "4711", nullptr))
        << "an Error answer with AccessDenied";
    Peer().SetState(R"({"users": {"alice@example.test": {"password": "s3cret pass/+", "sub_account": true}}})");
    EXPECT_TRUE(KDWebServices::IsSubAccountPasswordUpdatable(ticket_.c_str(), "4711", nullptr));
    // Index 1 is the second probe, because the refused one above was recorded too, at index 0.
    const auto probe = Calls()["calls"]["passwords"][1];
    const std::string pwd = probe["pwd"].AsString();
    // The caller passes no password to the probe, so the call supplies its own: 24 characters, all
    // lowercase hex digits, as npos on the next line shows.
    EXPECT_EQ(pwd.size(), 24u);
    EXPECT_EQ(pwd.find_first_not_of("0123456789abcdef"), std::string::npos) << pwd;
    EXPECT_EQ(probe["mode"].AsString(), "validate");

    // A well-formed Success answer with this code still means false, while unreadable XML throws.
    // Callers therefore have to be ready for both outcomes.
    Peer().Script(R"({"path": "/manageacctpwd.ashx", "responses": [{"body": "<Success><Code>ok</Code></Success>"},
                                                                    {"body": "<<"}]})");
    EXPECT_FALSE(KDWebServices::IsSubAccountPasswordUpdatable(ticket_.c_str(), "4711", nullptr));
    EXPECT_EQ(ThrownBy([&] { KDWebServices::IsSubAccountPasswordUpdatable(ticket_.c_str(), "4711", nullptr); }).code,
              xXMLParseFailed);

    // The state set above holds the old password, so finding the new one in the peer's user record
    // proves that this call changed it.
    KDWebServices::UpdateSubAccount(ticket_.c_str(), "4711", "n3w pass", nullptr);
    EXPECT_EQ(Peer().State()["users"]["alice@example.test"]["password"].AsString(), "n3w pass");
}

TEST_F(AccountsSharesTest, PublishFileSignedWithTheClientKey) {
    // The peer is given the key the client really uses, read from FileShareClientKey instead of
    // repeated here, so a changed default does not break the test.
    Peer().SetState("{\"client_key\": " + KDTestJson::Quote(FileShareClientKey().GetString()) + "}");
    auto info = KDWebServices::PublishFile(ticket_.c_str(), "2030-01-01 10:00", "/disk/docs/a b.txt", "/home/u/a b.txt",
                                           "a b.txt", nullptr);
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->fileName, "a b.txt");
    EXPECT_STREQ(info->fullPath, "/disk/docs/a b.txt");
    ASSERT_EQ(info->links.size(), 2u);
    EXPECT_STREQ(info->links[0]->link, "https://share.example.test/1");
    EXPECT_STREQ(info->links[1]->memo, "memo 2");
    const auto share = Calls()["calls"]["shares"][0];
    EXPECT_EQ(share["expirationdate"].AsString(), "2030-01-01 10:00");
    EXPECT_EQ(share["display_name"].AsString(), "a b.txt");

    // Only the peer's key changes here; the client goes on using its own, and the mismatch turns a
    // publish that worked before into xHTTPBadResult.
    Peer().SetState(R"({"client_key": "00000000-0000-0000-0000-000000000000"})");
    EXPECT_EQ(
        ThrownBy([&] { KDWebServices::PublishFile(ticket_.c_str(), "2030-01-01", "/d/a", "/l/a", "a", nullptr); }).code,
        xHTTPBadResult);
}

TEST_F(AccountsSharesTest, ConfiguredClientKeyReplacesTheDefault) {
    const char* key = "11111111-2222-3333-4444-555555555555";
    // The same key goes to both sides, the client through the endpoint setting and the peer
    // through its state. Publishing then succeeds only if the client picks up the setting.
    LoopbackEndpoints::Set(KDEndpoint::FileShareClientKey, key);
    Peer().SetState(std::string("{\"client_key\": \"") + key + "\"}");
    EXPECT_TRUE(KDWebServices::PublishFile(ticket_.c_str(), "2030-01-01", "/d/a", "/l/a", "a", nullptr));
    // Guards the test itself: if the built-in default were equal to this key, the publish above
    // would succeed without the setting being used.
    EXPECT_STRNE(KDEndpoints::Default(KDEndpoint::FileShareClientKey), key);
}

TEST_F(AccountsSharesTest, ShareDetails) {
    extraSecrets_ = {"share-ticket-77"};
    Peer().SetState(R"({"share_details": {"k 1": {"path": "/disk/a.txt", "loginticket": "share-ticket-77"}}})");
    // The extra header is passed as a complete line with its CRLF. The space in the key has to be
    // encoded for the query, and the peer reads it back decoded below.
    const ShareStreamDetails d = KDWebServices::GetShareStreamDetails("k 1", "a.txt", "abc", "X-Extra: 1\r\n", nullptr);
    EXPECT_STREQ(d.path, "/disk/a.txt");
    EXPECT_STREQ(d.loginTicket, "share-ticket-77");
    const auto requests = Peer().Requests();
    EXPECT_EQ(requests.back().Header("X-Extra"), "1");
    EXPECT_EQ(requests.back().Query("key"), "k 1");

    EXPECT_EQ(ThrownBy([&] { KDWebServices::GetShareStreamDetails("nope", "a", "b", nullptr, nullptr); }).code,
              xHTTPBadResult);
    // The first answer has a path but no loginticket, the second is plain text. Both must throw,
    // so that no caller gets details with an empty ticket.
    Peer().Script(R"({"path": "/backend/Shares.ashx", "responses": [{"body": "<shareinfo><path>p</path></shareinfo>"},
                                                                    {"body": "shareinfo"}]})");
    EXPECT_EQ(ThrownBy([&] { KDWebServices::GetShareStreamDetails("k 1", "a", "b", nullptr, nullptr); }).code,
              xXMLParseFailed);
    EXPECT_EQ(ThrownBy([&] { KDWebServices::GetShareStreamDetails("k 1", "a", "b", nullptr, nullptr); }).code,
              xXMLParseFailed);
}

TEST_F(AccountsSharesTest, ShufflePingbackNeverFails) {
    KDWebServices::ShufflePingback(ticket_.c_str(), "new bucket", nullptr);
    const auto ping = Calls()["calls"]["pings"][0];
    EXPECT_EQ(ping["bucket_name"].AsString(), "new bucket");
    EXPECT_EQ(ping["machine_id"].AsString(), GetMachineKey().GetString());
    EXPECT_TRUE(ping["ticket_ok"].AsBool());

    // The remaining calls have no expectation around them because an exception that escaped would
    // fail the test by itself. The closed port comes last, as web-service calls no longer reach
    // the peer after it is set.
    Peer().Script(R"({"path": "/api/bucketping", "responses": [{"status": 500}]})");
    KDWebServices::ShufflePingback(ticket_.c_str(), "b", nullptr);
    LoopbackEndpoints::Set(KDEndpoint::WebServices, LoopbackEndpoints::ClosedPort);
    KDWebServices::ShufflePingback(ticket_.c_str(), "b", nullptr);
}

}  // namespace
