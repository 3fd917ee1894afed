// File publishing through the view with the web-service stand-in
// (tests/peers/websvc.py) and the download server's templates played by
// tests/peers/scripted.py, both over TLS with the test CA.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KEncoding.h"
#include "localaccess/KDPublishHost.h"
#include "network/FileShareClientKey.h"
#include "network/KelvorHTTP.h"
#include "tests/localaccess/WebDavHarness.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

// Drives the publish request of the view from end to end: a base64 list of local paths goes in,
// and an HTML page, uploads to a disk and share records come out. Two peers shared by the suite
// play the web service and the template server, and SetUp resets them, points the endpoints at
// them, logs in and registers three buckets. Tests then create local files, call Publish, and
// compare the page with what the disks and the web service recorded. The fake host supplies the
// configuration and is detached from the server in TearDown.
constexpr const char* kSharingBucket = "kd2-0123456789abcdef0123456789abcdef-us";
constexpr const char* kMountedBucket = "kd2-fedcba9876543210fedcba9876543210-us";
constexpr const char* kLegacyBucket = "0123456789abcdef0123-legacy";

// Answers the server's questions from plain public fields, so a test steers publishing by
// assigning to them and counts calls afterwards. The disk pointers are borrowed from the fixture
// and are not deleted here.
class FakePublishHost : public KDPublishHost {
public:
    std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
        // The caller owns this copy, so a test may edit config between two requests and the next
        // request sees the change.
        return std::make_unique<GlobalConfig>(config, true);
    }
    bool HasAnyConnectedBuckets() override { return connected; }
    void PostShowConfiguration(const GlobalConfig&) override { ++showCalls; }
    KelvorDiskAPI* GetBucketFormatDisk(int bucketId) override {
        auto found = disks.find(bucketId);
        // An unknown bucket id gives null and adds no entry, which operator[] on the map would do.
        return found == disks.end() ? nullptr : found->second;
    }
    // The leading :: selects the global function. Without it the method would call itself forever.
    PlatformVersion GetPlatform() override { return ::GetPlatform(); }

    GlobalConfig config;                  // copied for every request
    std::map<int, KelvorDiskAPI*> disks;  // format disks by bucket id
    bool connected = true;                // HasAnyConnectedBuckets
    int showCalls = 0;                    // PostShowConfiguration calls
};

std::string Encoded(const std::string& paths) {
    // Base64 can contain +, / and =, which have meanings of their own in a query, so the result is
    // percent-encoded as well.
    const CStr base64 = Base64EncodeStr(paths.data(), paths.size());
    return URLEncode(base64.GetString(), false, true, kURLSafeStorage, kURLHexUpper).GetString();
}

class WebDavPublish : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs before the peers are created and before any test sends a request.
        KelvorHTTP::GlobalInit();
        KDTestPeerOptions options;
        options.stateJson = R"({"swift_tickets": false})";
        websvc_ = new KDTestPeer("websvc", options);
        templates_ = new KDTestPeer("scripted");
    }
    static void TearDownTestSuite() {
        delete websvc_;
        delete templates_;
        websvc_ = templates_ = nullptr;
    }

    void SetUp() override {
        // The peers outlive single tests, so scripts and recorded calls from the previous test are
        // dropped first. The client key is set again after the reset.
        websvc_->Reset();
        templates_->Reset();
        websvc_->SetState("{\"client_key\": " + KDTestJson::Quote(FileShareClientKey().GetString()) + "}");
        // These overrides are global to the process, which is why TearDown resets them all.
        LoopbackEndpoints::Set(KDEndpoint::WebServices, websvc_->Host());
        LoopbackEndpoints::Set(KDEndpoint::DownloadHost, templates_->Host());
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, websvc_->CaFile());
        auto login = websvc_->Client().Send({"POST",
                                             "/sublogin.ashx",
                                             {{"Content-Type", "application/x-www-form-urlencoded"}},
                                             "username=alice%40example.test&password=s3cret+pass%2f%2b"});
        // 13 is the length of the opening LoginTicket tag, so start points at the first character
        // of the ticket.
        const size_t start = login.body.find("<LoginTicket>") + 13;
        host.config.loginTicket.Set(login.body.substr(start, login.body.find("</LoginTicket>") - start).c_str());
        host.config.publishConfig.publishActive.Set(true);
        // Bucket 7 is the one that receives copies of files lying outside any mount. It has no
        // mount path itself.
        host.config.publishConfig.bucketID.Set(7);
        AddBucket(7, kSharingBucket, "");
        AddBucket(8, kMountedBucket, mount.c_str());
        AddBucket(9, kLegacyBucket, legacyMount.c_str());
        host.disks[7] = &sharing;
        host.disks[8] = &mounted;
        // Buckets 8 and 9 share one disk object, so a call count on mounted covers writes to
        // either of them.
        host.disks[9] = &mounted;
        harness.Server().SetPublishHost(&host);
        mkdir(mount.c_str(), 0700);
        mkdir(legacyMount.c_str(), 0700);
    }
    void TearDown() override {
        // The server holds a pointer to host, and host is declared after harness, so it is
        // destroyed while the server still exists. The pointer has to be cleared before that
        // happens.
        harness.Server().SetPublishHost(nullptr);
        LoopbackEndpoints::ResetAll();
    }

    void AddBucket(int id, const char* name, const char* mountPath) {
        auto* bucket = new BucketConfig();
        bucket->bucketName.Set(name);
        bucket->accountType.value = atSharedS3;
        // An empty mountPath leaves the network drive unset, so no local path can fall inside that
        // bucket.
        if (*mountPath) bucket->networkDrive.Set(::GetPlatform(), mountPath);
        host.config.AddBucketConfig(bucket);
        bucket->bucketID.Set(id);  // after adding, which hands out a fresh id
    }
    std::string Write(const std::string& path, const std::string& data) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed on.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    // By default the request asks for the completion step, which does the work. Passing an empty
    // extra gets the progress page instead.
    KDTestHttpResponse Publish(const std::string& paths, const std::string& extra = "&redirect=false") {
        return client.Get("/~publish?paths=" + Encoded(paths) + extra);
    }
    // Asks the peer again on every call, so the result reflects the calls recorded up to that
    // moment.
    KDTestJson Shares() { return websvc_->Control("GET", "/calls")["calls"]["shares"]; }

    WebDavHarness harness{{"/Photos"}};
    KDTestHttpClient client = harness.Client();
    MemoryDisk sharing, mounted;
    FakePublishHost host;
    // Must be declared before mount and legacyMount, whose initialisers use it.
    KDTestTempDir temp;
    std::string mount = temp.File("mounted");
    std::string legacyMount = temp.File("legacy");
    static KDTestPeer* websvc_;
    static KDTestPeer* templates_;
};

KDTestPeer* WebDavPublish::websvc_ = nullptr;
KDTestPeer* WebDavPublish::templates_ = nullptr;

TEST_F(WebDavPublish, ProgressPageReloadsThisPortWithTheSamePaths) {
    // The body puts a bar between the two placeholders, so the test can tell an empty error text
    // from a missing substitution.
    templates_->Script(R"([{"path": "/templates/sharinguploadprogress.html",
                            "responses": [{"body": "<p>template %%%SHARE_RESPONSE%%%|%%%ERROR_RESPONSE%%%</p>"}]}])");
    const std::string local = Write(temp.File("a <b>.txt"), "data");
    const KDTestHttpResponse r = Publish(local, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Refresh"), "0; url=http://127.0.0.1:" + std::to_string(harness.Port()) +
                                       "/~publish?redirect=false&paths=" + Encoded(local));
    // The path is HTML-escaped in the page, "a <b>.txt" becoming "a &lt;b&gt;.txt", while the
    // Refresh header carries the same path in its encoded form.
    EXPECT_EQ(r.body, "<p>template " + temp.File("a &lt;b&gt;.txt") + "\n<br />\n|</p>");
    EXPECT_TRUE(sharing.Paths().empty()) << "nothing published before the reload";
    EXPECT_EQ(Shares().Size(), 0u);
}

TEST_F(WebDavPublish, CompletionPublishesCopiesOnceAndReportsEveryFile) {
    const std::string a = Write(temp.File("a.txt"), "first file");
    const std::string big = temp.File("big.bin");
    {
        const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        // 5 GB is 5 * 1024^3 = 5368709120 bytes, so this file is one byte over the limit.
        // Extending it with ftruncate avoids writing the data.
        ASSERT_EQ(ftruncate(fd, 5368709121LL), 0);  // sparse
        close(fd);
    }
    const std::string link = temp.File("link.txt");
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    const std::string legacy = Write(legacyMount + "/old.txt", "legacy");
    // Mixes LF and CRLF separators and names a twice. The link also points to a, so it is turned
    // down for being a link and not for its target.
    const KDTestHttpResponse r = Publish(a + "\n" + big + "\r\n" + link + "\n" + legacy + "\n" + a);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=\"utf-8\"");
    EXPECT_NE(r.body.find("File Upload - Complete"), std::string::npos) << "built-in page: no template scripted";
    EXPECT_NE(r.body.find("Files over 5 GB cannot be shared due to cloud storage provider limits"), std::string::npos);
    EXPECT_NE(r.body.find("This file appears to be a link or other special file and cannot be shared"),
              std::string::npos);
    EXPECT_NE(r.body.find("Sharing files on Legacy or Compatible Online Disks is not supported"), std::string::npos);
    EXPECT_NE(r.body.find("<a class=\"urlLink\" href=\"https://share.example.test/1\">"), std::string::npos) << r.body;
    EXPECT_EQ(sharing.CallCount(DiskCall::WriteFile), 1) << "the same file twice is uploaded once";
    const std::vector<std::string> stored = sharing.Paths();
    // The two entries are the sharing directory and the single uploaded copy. The large file, the
    // link and the legacy file left nothing on the disk.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], "/~PublicFileSharing");
    EXPECT_EQ(sharing.FileData(stored[1]), "first file");
    EXPECT_NE(stored[1].find("-a.txt"), std::string::npos);
    // Two shares stand against one upload: the second listing of a is shared again but reuses the
    // stored copy.
    ASSERT_EQ(Shares().Size(), 2u);
    // The stored path begins with a slash, so joining it to the bucket name gives the full network
    // path.
    EXPECT_EQ(Shares()[0]["network_path"].AsString(), kSharingBucket + stored[1]);
    EXPECT_EQ(Shares()[0]["local_path"].AsString(), a);
}

TEST_F(WebDavPublish, FilesInsideAMountArePublishedInPlace) {
    templates_->Script(R"([{"path": "/templates/sharinguploadcomplete.html",
                            "responses": [{"body": "<done>%%%EXPIREDATE%%%|%%%ENCRYPTION_WARNING%%%|%%%SHARE_LINK%%%</done>"}]}])");
    mkdir((mount + "/docs").c_str(), 0700);
    const std::string local = Write(mount + "/docs/in place.txt", "x");
    const KDTestHttpResponse r = Publish(local);
    EXPECT_EQ(r.status, 200);
    // The date is matched by shape only, since it depends on the day of the run. The two adjacent
    // bars show that the encryption warning is empty.
    const std::regex page("<done>[0-9]{1,2}/[0-9]{1,2}/[0-9]{4}\\|\\|https://" + websvc_->Host() +
                          "/account/shares</done>");
    EXPECT_TRUE(std::regex_match(r.body, page)) << r.body;
    EXPECT_EQ(mounted.CallCount(DiskCall::WriteFile), 0);
    EXPECT_EQ(sharing.CallCount(DiskCall::WriteFile), 0);
    ASSERT_EQ(Shares().Size(), 1u);
    // The local mount prefix is replaced by the bucket name, so mount + "/docs/in place.txt"
    // becomes bucket + "/docs/in place.txt". The space stays unencoded.
    EXPECT_EQ(Shares()[0]["network_path"].AsString(), std::string(kMountedBucket) + "/docs/in place.txt");
}

TEST_F(WebDavPublish, SwitchedOffAnswers412AndAsksToShowTheConfiguration) {
    host.config.publishConfig.publishActive.Set(false);
    const std::string local = Write(temp.File("a.txt"), "x");
    KDTestHttpResponse r = Publish(local);
    EXPECT_EQ(r.status, 412);
    EXPECT_NE(r.body.find("is not enabled by default"), std::string::npos) << r.body;
    // With publishing still off, having no connected disk changes the explanation but not the
    // status.
    host.connected = false;
    r = Publish(local);
    EXPECT_EQ(r.status, 412);
    EXPECT_NE(r.body.find("requires at least one connected online disk"), std::string::npos) << r.body;
    // One call for each of the two refused requests, whatever the reason given.
    EXPECT_EQ(host.showCalls, 2);
    EXPECT_EQ(Shares().Size(), 0u);
}

TEST_F(WebDavPublish, PathsThatAreNotBase64OrEmptyAre412) {
    // Covers text that is not base64 once the query is decoded, an empty value and a missing
    // parameter. All three end in the same answer.
    for (const std::string query : {"paths=%25%25%25not-base64", "paths=", "x=1"}) {
        const KDTestHttpResponse r = client.Get("/~publish?" + query);
        EXPECT_EQ(r.status, 412) << query;
        EXPECT_NE(r.body.find("No Files to Publish"), std::string::npos) << r.body;
    }
    // The query form on any path works the same way.
    EXPECT_EQ(client.Get("/Photos/x?publish=1&paths=").status, 412);
}

TEST(WebDavPublishOff, WithoutADiskManagerPublishingIsNotConfigured) {
    // No publish host is set on this server. The paths value is well-formed base64, so the 500
    // comes from the absent host and not from the 412 check on the list.
    WebDavHarness harness;
    const KDTestHttpResponse r = harness.Client().Get("/~publish?paths=eA%3D%3D");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("xNotConfigured"), std::string::npos) << r.body;
}

}  // namespace
