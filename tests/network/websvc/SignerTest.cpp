// Signatures from the signing-server stand-in, bucket-list reloads and the
// batched bandwidth reports.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "network/S3Request.h"
#include "tests/network/websvc/SignerFixture.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Exercises RemoteRequestSigner against the signing server: what it sends, how it reads the
// answers and when it hands over bandwidth counts. The tests call signer_ directly and then read
// back what the server recorded, with scripts and state set on the server to provoke failures.
// LocalSignature computes the expected value as Base64 of an HMAC-SHA1, so its key has to equal
// the server's. Counts stay in the signer until a flush finds at least 20000, until the total
// passes 100000 and the report thread sends them, or until the signer is destroyed.
std::string LocalSignature(const std::string& stringToSign) {
    return KDTestCrypto::Base64(KDTestCrypto::HmacSha1("testing", stringToSign));
}

TEST_F(SignerTest, SignsTheStringToSignWithTheTicketAndBucket) {
    char signature[S3RequestSigner::SignatureSize];
    // The request body is the extra text, a line feed and then the string to sign. Null for the
    // extra text leaves the first line empty, which is why the expected body starts with a line
    // feed.
    signer_->SignRequest(7, "GET\n\n\nDate\n/b/k", nullptr, signature);
    EXPECT_EQ(std::string(signature), LocalSignature("GET\n\n\nDate\n/b/k"));
    signer_->SignRequest(8, "GET\n\n\nDate\n/b/", "/b?prefix=p%2F", signature);

    const auto requests = Peer().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/kelvortools/signserver");
    // The ticket is form-encoded with lowercase hex: the slash becomes %2f, the plus %2b and the
    // space a plus.
    EXPECT_EQ(requests[0].target, "/kelvortools/signserver?loginticket=tick%2fet%2b1+x&bucketid=7");
    EXPECT_EQ(requests[0].body, "\nGET\n\n\nDate\n/b/k");
    EXPECT_EQ(requests[1].body, "/b?prefix=p%2F\nGET\n\n\nDate\n/b/");
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "the connection is kept";
}

TEST_F(SignerTest, SignatureAnswersAreCutToOneLineOfAtMost63Characters) {
    char signature[S3RequestSigner::SignatureSize];
    // Makes the server end its signature with CR LF. The signature goes into a header line, which
    // such a break would end early.
    Peer().SetState(R"({"signature_suffix": "\r\n"})");
    signer_->SignRequest(1, "x", nullptr, signature);
    EXPECT_EQ(std::string(signature), LocalSignature("x")) << "no line break reaches a header";

    // Of 100 characters 63 are kept; with the terminating null they fill 64 bytes of the caller's
    // buffer.
    const std::string longAnswer(100, 'S');
    Peer().Script(R"({"path": "/kelvortools/signserver", "responses": [{"body": ")" + longAnswer + R"("}]})");
    signer_->SignRequest(1, "x", nullptr, signature);
    EXPECT_EQ(std::string(signature), std::string(63, 'S'));
}

TEST_F(SignerTest, RefusalsCarryTheServersErrorCode) {
    // With times at -1 the answer stays in force for repeated requests, so a retry would show up
    // as a second recorded request.
    Peer().Script(R"({"path": "/kelvortools/signserver", "responses": [{"status": 500, "times": -1,
                       "body": "<Error><Code>SignerBroken</Code><Message>no keys</Message></Error>"}]})");
    char signature[S3RequestSigner::SignatureSize];
    auto t = ThrownBy([&] { signer_->SignRequest(1, "x", nullptr, signature); });
    EXPECT_EQ(t.code, xRequestSignDenied);
    EXPECT_EQ(t.serverCode, "SignerBroken");
    EXPECT_EQ(t.message, "Sign Request Failed (500) Error Code: SignerBroken");
    EXPECT_EQ(Peer().Requests().size(), 1u) << "a 5xx answer after the body went out is final";

    // The script has no end of its own and would go on answering 500. The recorded requests are
    // cleared too, so the count below covers the second refusal alone.
    Peer().ClearScript();
    Peer().ClearRequests();
    Peer().SetState(R"({"tickets": ["another"]})");
    t = ThrownBy([&] { signer_->SignRequest(1, "x", nullptr, signature); });
    EXPECT_EQ(t.code, xRequestSignDenied);
    EXPECT_EQ(t.serverCode, "InvalidTicket");
    EXPECT_EQ(Peer().Requests().size(), 1u);
}

TEST_F(SignerTest, VersionFourBodyIsJsonAndMatchesTheLocalSigner) {
    // The quotes and backslash have to be escaped in the JSON body; they must come back unchanged
    // on the server's side.
    const char* headers = "host:b.s3.test\nx-amz-meta-note:say \"hi\" \\o/\n";
    char scope[S3RequestSigner::ScopeSize], signature[S3RequestSigner::SignatureV4Size];
    signer_->SignRequestV4(3, "PUT", "/b/a b", "x=1", "us-east-1", headers, "host;x-amz-meta-note", 1700000000,
                           "/full?path", scope, signature);
    const auto doc = Signed()[0]["request"];
    EXPECT_EQ(doc["method"].AsString(), "PUT");
    EXPECT_EQ(doc["uri"].AsString(), "/b/a b");
    EXPECT_EQ(doc["query"].AsString(), "x=1");
    EXPECT_EQ(doc["headers"].AsString(), headers);
    EXPECT_EQ(doc["signed_headers"].AsString(), "host;x-amz-meta-note");
    EXPECT_EQ(doc["time"].AsString(), "1700000000");
    EXPECT_EQ(doc["full_path"].AsString(), "/full?path");
    EXPECT_EQ(Signed()[0]["content_type"].AsString(), "application/json");

    // S3Request offers the same signing call and computes the result locally, which makes it the
    // reference here. Both sides get the time as an argument, so the result does not depend on a
    // clock.
    S3Request local;
    local.SetAccessKeys("id", "testing");
    char localScope[S3RequestSigner::ScopeSize], localSignature[S3RequestSigner::SignatureV4Size];
    // Null is passed for the full path where the remote call had "/full?path". Equal results show
    // that the path is extra information for the server and does not enter the signature.
    local.SignRequestV4(3, "PUT", "/b/a b", "x=1", "us-east-1", headers, "host;x-amz-meta-note", 1700000000, nullptr,
                        localScope, localSignature);
    EXPECT_STREQ(scope, localScope);
    EXPECT_STREQ(signature, localSignature);
    EXPECT_STREQ(signer_->newline(), local.newline());
}

TEST_F(SignerTest, VersionFourAnswerWithoutLineBreakLeavesNoSignature) {
    Peer().Script(R"({"path": "/v2/signv4", "responses": [{"body": "20240101/us-east-1/s3/aws4_request"}]})");
    // The answer is expected as scope, line break, signature. The signature buffer starts as "x"
    // so that the empty text below proves it was cleared and not just left alone.
    char scope[S3RequestSigner::ScopeSize], signature[S3RequestSigner::SignatureV4Size] = "x";
    signer_->SignRequestV4(1, "GET", "/", nullptr, "us-east-1", "", "", 0, nullptr, scope, signature);
    EXPECT_STREQ(scope, "20240101/us-east-1/s3/aws4_request");
    EXPECT_STREQ(signature, "");
}

TEST_F(SignerTest, TheHostIsLookedUpOnce) {
    // MakeSigner has already set a ticket during the setup, and that caused this one lookup. Later
    // tickets reuse the host.
    EXPECT_EQ(hostLookups_.load(), 1);
    signer_->SetLoginTicket(CStr("second"));
    signer_->SetLoginTicket(CStr("third"));
    EXPECT_EQ(hostLookups_.load(), 1);
    signer_->ReloadBucketList();
    EXPECT_EQ(Peer().Requests().back().Query("loginticket"), "third");
    EXPECT_EQ(Peer().Control("GET", "/reloads")["reloads"].AsInt(), 1);
}

TEST_F(SignerTest, ReportsWaitForTwentyThousandBytes) {
    // Request counts add to the same total as bytes: 19987 + 12 = 19999 stays one short of the
    // limit, and the single byte added later reaches 20000.
    signer_->ReportBandwidth(7, bwRead, 19987);
    signer_->ReportBandwidth(7, bwGetRequests, 12);
    signer_->FlushBandwidthReports();
    EXPECT_EQ(Reports().Size(), 0u);
    EXPECT_EQ(signer_->GetBandwidthTotal(), 19999);

    signer_->ReportBandwidth(7, bwRead, 1);
    signer_->FlushBandwidthReports();
    ASSERT_EQ(Reports().Size(), 1u);
    // An entry is bucket, kind and count, closed by a bar. The held-back counts are all in it:
    // 19987 + 1 read and 12 GET requests.
    EXPECT_EQ(Reports()[0].AsString(), "7,rd,19988|7,get,12|");
    EXPECT_EQ(signer_->GetBandwidthTotal(), 0);
    EXPECT_EQ(Peer().Requests().back().Query("loginticket"), kTicket);
}

TEST_F(SignerTest, AboveOneHundredThousandTheReportThreadSends) {
    signer_->ReportBandwidth(4, bwWrite, 60000);
    signer_->ReportBandwidth(5, bwRead, 40000);
    // Returns true with nothing queued as well, so it is the report count below that shows nothing
    // was sent.
    ASSERT_TRUE(signer_->WaitForQueuedReports(60));
    EXPECT_EQ(Reports().Size(), 0u) << "exactly 100,000 waits";
    signer_->ReportBandwidth(5, bwRead, 1);
    ASSERT_TRUE(signer_->WaitForQueuedReports(60));
    ASSERT_EQ(Reports().Size(), 1u);
    // The comparison also fixes the order of the entries: bucket 5 comes before bucket 4, although
    // 4 was counted first.
    EXPECT_EQ(Reports()[0].AsString(), "5,rd,40001|4,wr,60000|");
    EXPECT_EQ(signer_->GetBandwidthTotal(), 0);
}

TEST_F(SignerTest, RefusedReportsClearTheCountersLostConnectionsKeepThem) {
    Peer().Script(R"({"path": "/kelvortools/bwreport2",
                       "responses": [{"action": "reset", "read_body": false, "times": -1}]})");
    signer_->ReportBandwidth(1, bwWrite, 30000);
    signer_->FlushBandwidthReports();
    EXPECT_EQ(signer_->GetBandwidthTotal(), 30000) << "a connection failure keeps the counts";
    // One pause belongs to each repeat, so there were six attempts in all. The fake clock records
    // the pauses without spending the time.
    EXPECT_EQ(Pauses(), 5u) << "lost connections are tried again five times";

    Peer().Script(R"({"path": "/kelvortools/bwreport2", "responses": [{"status": 500, "times": -1}]})");
    signer_->FlushBandwidthReports();
    EXPECT_EQ(signer_->GetBandwidthTotal(), 0) << "an answer, even 500, takes them off";
    Peer().ClearScript();
    // The total is zero by now, so this flush has nothing to send even though the server would
    // accept it again.
    signer_->FlushBandwidthReports();
    EXPECT_EQ(Reports().Size(), 0u);
}

TEST_F(SignerTest, DestructionSendsWhatGathered) {
    signer_->ReportBandwidth(2, bwRead, 25000);
    // The signer has to be gone before the reports are read, as its destructor sends them. The
    // reset in TearDown then finds an empty pointer and does nothing.
    signer_.reset();
    ASSERT_EQ(Reports().Size(), 1u);
    EXPECT_EQ(Reports()[0].AsString(), "2,rd,25000|");
}

TEST_F(SignerTest, TransfersDoNotWaitForAReportOnItsWay) {
    Peer().Script(R"({"path": "/kelvortools/bwreport2", "responses": [{"pass": true, "delay": 5}]})");
    signer_->ReportBandwidth(1, bwRead, 50000);
    signer_->ReportBandwidth(1, bwRead, 60000);  // crosses the threshold: queues the report and returns
    // Waits until the first report has reached the server. Counts added earlier could still end up
    // in that report and change both expected texts.
    ASSERT_TRUE(Eventually([&] { return !Peer().Requests(0, 0).empty(); }));
    EXPECT_EQ(Reports().Size(), 0u) << "the report is still on its way";
    // Above the threshold again: one more report is queued, none is sent here.
    for (int i = 0; i < 10; ++i) signer_->ReportBandwidth(2, bwWrite, 50000);
    EXPECT_EQ(Reports().Size(), 0u);
    // The 110000 on their way stay in the total until they are answered: 110000 + 10 * 50000 =
    // 610000.
    EXPECT_EQ(signer_->GetBandwidthTotal(), 610000) << "counts that arrive meanwhile wait for the next report";
    ASSERT_TRUE(signer_->WaitForQueuedReports(60));
    // Ten calls were made above the threshold, yet one further report carries all their counts.
    ASSERT_EQ(Reports().Size(), 2u);
    EXPECT_EQ(Reports()[0].AsString(), "1,rd,110000|");
    EXPECT_EQ(Reports()[1].AsString(), "2,wr,500000|");
    EXPECT_EQ(signer_->GetBandwidthTotal(), 0);
}

// A report server that never answers holds the destruction for the flush
// limit at most: the report on its way is then cancelled.
TEST_F(SignerTest, DestructionWaitsForItsLastReportAtMostTheFlushLimit) {
    // The delay of 120 s lies far beyond the flush limit, so the destructor has to give up before
    // an answer comes.
    Peer().Script(R"({"path": "/kelvortools/bwreport2", "responses": [{"pass": true, "delay": 120}]})");
    signer_->ReportBandwidth(2, bwRead, 25000);
    const auto start = std::chrono::steady_clock::now();
    signer_.reset();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One second less allows for rounding and timer differences; the 20 s above the limit leave
    // room for a busy machine.
    EXPECT_GE(seconds, RemoteRequestSigner::FlushWaitSeconds - 1);
    EXPECT_LT(seconds, RemoteRequestSigner::FlushWaitSeconds + 20);
    EXPECT_EQ(Reports().Size(), 0u);
}

TEST_F(SignerTest, SigningHostFromTheServerSideOptions) {
    KDTestPeer options("onlinecheck");
    // The options document names the signing server's host, and that is where the signer below has
    // to find it.
    options.SetState("{\"options\": \"<options><signingserver>" + Peer().Host() + "</signingserver></options>\"}");
    LoopbackEndpoints::Set(KDEndpoint::OnlineCheck, options.Host());
    // Built without a host source, unlike the signer from MakeSigner, so it takes the host from
    // the options. The endpoint has to be set before this signer looks for its host.
    RemoteRequestSigner signer;
    signer.SetClock(KDFakeClock::WithRealDates());
    signer.SetLoginTicket(CStr(kTicket));
    EXPECT_STREQ(signer.GetSigningHost(), Peer().Host().c_str());
    signer.ReloadBucketList();
    EXPECT_EQ(Peer().Control("GET", "/reloads")["reloads"].AsInt(), 1);
}

}  // namespace
