// The web-service login against its stand-in.
#include <gtest/gtest.h>

#include "foundation/ECCKeyManager.h"
#include "foundation/KHashUtil.h"
#include "foundation/KMachineKey.h"
#include "network/KDWebServices.h"
#include "tests/network/websvc/WebServicesFixture.h"

namespace {

// Exercises KDWebServices::GetLoginTicket from the credential to the front end's failure reports.
// The Login helper passes members of the fixture for the out values, so a test calls it, looks at
// the returned ticket (empty means failure), and then reads those members, the peer's recorded
// requests or the reports sent to FrontEnd(). The id of the last reported failure is static in
// KDWebServices and outlives a fixture, which is why SetUp resets it.
class LoginTest : public WebServicesTest {
protected:
    void SetUp() override {
        WebServicesTest::SetUp();
        KDWebServices::lastLoginExceptionID = 0;
    }

    // A login with every out value asked for.
    CStr Login(const KDLoginCredential& credential, const char* keyText = nullptr) {
        // Starts as true so that a false afterwards proves the call wrote it. The error text and
        // exception are cleared so that they belong to this login; the user name, keys, user id
        // and intervals keep their values from an earlier login in the same test.
        isSubAccount_ = true;
        errorText_.Empty();
        lastException_.reset();
        // These fixed arguments return in the query checks of CredentialTravelsInThePostBodyOnly.
        // The usage flags are 0x100000000, one more than 32 bits can hold, so a cut to 32 bits
        // would show up as 0 instead of 4294967296.
        return KDWebServices::GetLoginTicket(credential, isSubAccount_, nullptr, &errorText_, &userName_, 1700000000,
                                             true, "my host/1", keyText, false, 0x100000000ll, &keys_, &userId_,
                                             &lastException_, &loginInterval_, &updateInterval_);
    }
    static KDLoginCredential Alice(const char* password = kPassword) { return KDLoginCredential{kUser, password, ""}; }

    bool isSubAccount_ = false;
    CStr errorText_, userName_;
    std::unique_ptr<KDException> lastException_;
    ECCKeyManager keys_;
    int32_t userId_ = 0;
    uint32_t loginInterval_ = 0, updateInterval_ = 0;
};

TEST_F(LoginTest, ReadsTicketIntervalsAndAccount) {
    const CStr ticket = Login(Alice(), "key text");
    ASSERT_TRUE(ticket.NotEmpty()) << errorText_.GetString();
    EXPECT_EQ(Calls()["tickets"][0].AsString(), ticket.GetString());
    EXPECT_EQ(loginInterval_, 3600u);
    EXPECT_EQ(updateInterval_, 7200u);
    EXPECT_EQ(userId_, 4711);
    EXPECT_STREQ(userName_, "Alice");
    EXPECT_FALSE(isSubAccount_);
    EXPECT_TRUE(keys_.IsPublicKeyRecognized("04abcdef"));
    EXPECT_TRUE(errorText_.IsEmpty());
    EXPECT_FALSE(lastException_);
}

TEST_F(LoginTest, CredentialTravelsInThePostBodyOnly) {
    ASSERT_TRUE(Login(Alice(), "key text").NotEmpty());
    const auto requests = Peer().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/sublogin.ashx");
    // Both search words are free of characters that encoding would change, so they would be found
    // in the target whether it was encoded or not.
    EXPECT_EQ(r.target.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.target.find("alice"), std::string::npos);
    // Compared as raw text to fix the encoding: the at sign becomes %40, the space a plus, the
    // slash %2f and the plus %2b. The unused session id is still sent, but empty.
    EXPECT_EQ(r.body, "username=alice%40example.test&password=s3cret+pass%2f%2b&sessionid=");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    CStr keyHash;
    // The key text itself is not expected in the request, only its hash, worked out here with the
    // same function.
    CalculateHashString(CStr("key text"), keyHash);
    const std::pair<const char*, std::string> expected[] = {{"timestamp", "1700000000"},
                                                            {"reportusage", "1"},
                                                            {"computername", "my host/1"},
                                                            {"machineid", GetMachineKey().GetString()},
                                                            {"keyhash", keyHash.GetString()},
                                                            {"productid", "19"},
                                                            {"versionid", "110"},
                                                            {"platformid", "4"},
                                                            {"firstuse", "0"},
                                                            {"usageflags", "4294967296"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(r.Query(name), value) << name;
    // The loop above compares decoded values; this looks at the raw target. The closing ampersand
    // makes sure the value ends there.
    EXPECT_NE(r.target.find("computername=my+host%2f1&"), std::string::npos) << r.target;
}

TEST_F(LoginTest, SessionIdStandsInForThePassword) {
    Peer().SetState(R"({"sessions": {"sess-1": "alice@example.test"}})");
    extraSecrets_.push_back("sess-1");
    // User name and password are empty, so the login can only succeed through the session id that
    // the peer maps to the user.
    EXPECT_TRUE(Login(KDLoginCredential{"", "", "sess-1"}).NotEmpty()) << errorText_.GetString();
}

TEST_F(LoginTest, DefaultsForMissingAnswerElements) {
    // One interval is null and the other an empty string. Both must lead to the client's own
    // defaults, not to 0, and without a display name the login name is used.
    Peer().SetState(R"({"login_interval": null, "update_check_interval": "",
                        "users": {"alice@example.test": {"password": "s3cret pass/+", "user_id": 5,
                                   "sub_account": true, "account_key": "0aa1", "account_key_type": "private",
                                   "sub_account_key": "", "display_name": null}}})");
    ASSERT_TRUE(Login(Alice()).NotEmpty());
    EXPECT_EQ(loginInterval_, 43000u);
    EXPECT_EQ(updateInterval_, 86400u);
    EXPECT_TRUE(isSubAccount_);
    EXPECT_STREQ(userName_, kUser);
}

TEST_F(LoginTest, RefusedLoginGivesTheServersMessage) {
    EXPECT_TRUE(Login(Alice("wrong")).IsEmpty());
    EXPECT_STREQ(errorText_, "The user name or password is incorrect.");
    ASSERT_TRUE(lastException_);
    EXPECT_EQ(lastException_->code, xAccountLoginFailed);
    // A 403 becomes xAccountLoginFailed, unlike a 502, which stays xHTTPBadResult in the next
    // test. The HTTP status remains available in the exception.
    EXPECT_EQ(lastException_->httpStatus, 403);
}

TEST_F(LoginTest, FailuresWithoutServerMessageGiveTheExceptionText) {
    // Status 200 alone is not a login: cut-off XML gives xHTTPBadResult, and a readable Success
    // without a LoginTicket gives xAccountLoginFailed.
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {R"({"path": "/sublogin.ashx", "responses": [{"status": 403, "body": ""}]})", xAccountLoginFailed},
        {R"({"path": "/sublogin.ashx", "responses": [{"status": 502, "body": ""}]})", xHTTPBadResult},
        {R"({"path": "/sublogin.ashx", "responses": [{"status": 200, "body": "<Success><LoginTicket>"}]})",
         xHTTPBadResult},
        {R"({"path": "/sublogin.ashx", "responses": [{"status": 200, "body": "<Success><UserID>1</UserID></Success>"}]})",
         xAccountLoginFailed},
    };
    for (const Case& c : cases) {
        Peer().Script(c.script);
        EXPECT_TRUE(Login(Alice()).IsEmpty()) << c.script;
        ASSERT_TRUE(lastException_) << c.script;
        EXPECT_EQ(lastException_->code, c.code) << c.script;
        // With no message from the server, the error text is the formatted exception, so the user
        // never faces an empty explanation.
        EXPECT_STREQ(errorText_, FormatExceptionBasic(lastException_.get())) << c.script;
    }
}

TEST_F(LoginTest, EmptyCredentialSendsNothing) {
    EXPECT_TRUE(Login(KDLoginCredential{}).IsEmpty());
    ASSERT_TRUE(lastException_);
    EXPECT_EQ(lastException_->code, xMissingLoginInformation);
    // The three zeros stand for the three empty fields of the credential. The check runs before
    // anything is sent, as the peer's empty record confirms.
    EXPECT_NE(std::string(errorText_).find("missing field(s): 0 0 0."), std::string::npos) << errorText_.GetString();
    EXPECT_TRUE(Peer().Requests(0, 0.2).empty());
}

TEST_F(LoginTest, RepeatedFailuresShareOneReportUntilALoginSucceeds) {
    EXPECT_TRUE(Login(Alice("bad")).IsEmpty());
    EXPECT_TRUE(Login(Alice("worse")).IsEmpty());
    const auto reports = FrontEnd().Reports();
    // Both failures are reported, but under one nonzero activity id, which is kept in
    // lastLoginExceptionID for the next failure to reuse.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].activityId, 0);
    EXPECT_EQ(reports[0].activityId, reports[1].activityId);
    EXPECT_EQ(reports[0].text, "Error attempting to log in");
    EXPECT_EQ(KDWebServices::lastLoginExceptionID.load(), reports[0].activityId);
    EXPECT_TRUE(FrontEnd().Cleared().empty());

    EXPECT_TRUE(Login(Alice()).NotEmpty());
    // A second success in a row must not clear again: the list checked next holds the id exactly
    // once.
    EXPECT_TRUE(Login(Alice()).NotEmpty());
    EXPECT_EQ(FrontEnd().Cleared(), std::vector<int>{reports[0].activityId});
    EXPECT_EQ(KDWebServices::lastLoginExceptionID.load(), 0);

    // The success reset the stored id to 0, so this failure has none to reuse and gets a new one.
    EXPECT_TRUE(Login(Alice("bad again")).IsEmpty());
    EXPECT_NE(FrontEnd().Reports().back().activityId, reports[0].activityId) << "a new failure, a new entry";
}

TEST_F(LoginTest, UnreachableServiceIsAFailureNotACrash) {
    // Nothing listens on this port, so the connection itself fails. The caller learns of it
    // through the empty ticket and the out values, not through a throw.
    LoopbackEndpoints::Set(KDEndpoint::WebServices, LoopbackEndpoints::ClosedPort);
    EXPECT_TRUE(Login(Alice()).IsEmpty());
    ASSERT_TRUE(lastException_);
    EXPECT_TRUE(lastException_->IsConnectionException());
    EXPECT_FALSE(errorText_.IsEmpty());
}

}  // namespace
