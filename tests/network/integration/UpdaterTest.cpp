// The update check against a stand-in of the update feed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/KelvorPortEnvironment.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorUpdater.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

// Remembers every answer of a check; read after the check's thread was joined.
class RecordingResponse : public IUpdaterResponse {
public:
    // One call of OnUpdateMessage, with the text copied into a std::string so that it stays
    // readable after the call.
    struct Message {
        ExceptionType type;
        std::string text;
    };
    // One call of OnUpdateAvailable. An empty file means that the update was offered without a
    // downloaded package.
    struct Offer {
        int version = 0;
        std::string title, url, file;
    };

    void OnUpdateMessage(ExceptionType type, const CStr& text) override {
        messages.push_back({type, text.GetString()});
    }
    void OnUpdateAvailable(int version, const CStr& title, const CStr& url, const CStr& file) override {
        offers.push_back({version, title.GetString(), url.GetString(), file.GetString()});
    }
    // The text of the last message.
    std::string Last() const { return messages.empty() ? std::string() : messages.back().text; }

    std::vector<Message> messages;  // in order
    std::vector<Offer> offers;      // in order
};

// Binary mode keeps the bytes as they are, for comparing packages. A file that can't be opened
// reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat looks at the link itself; stat would follow it and report the target. A missing path gives
// false.
bool IsSymlink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The mask keeps the permission bits together with the setuid, setgid and sticky bits and drops
// the file type, so a result can be compared with 0600 or 0700 directly. A missing path gives 0.
unsigned Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }

    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/kd-updater-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        base_ = dir;
        // The directory isn't made here: the updater has to create it, and the tests check the
        // mode it gets. The closing slash lets file names be appended directly.
        downloads_ = base_ + "/cache/updates/";
        peer_ = std::make_unique<KDTestPeer>("updatefeed");
        // The test CA and the feed's host are set before the updater exists, so that no check can
        // go to another host.
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        LoopbackEndpoints::Set(KDEndpoint::UpdateFeed, peer_->Host());
        updater_ = std::make_unique<KelvorUpdater>(CStr(downloads_.c_str()));
    }
    void TearDown() override {
        updater_.reset();
        LoopbackEndpoints::ResetAll();
        std::system(("rm -rf '" + base_ + "'").c_str());
    }

    // One whole check.
    RecordingResponse Check(bool download, int skipVersion = 0) {
        // The updater gets a pointer to this local object, so the wait below must come before the
        // return; otherwise the check's thread could write to an object that is gone.
        RecordingResponse response;
        updater_->StartCheck("", &response, download, skipVersion);
        updater_->WaitForCheck();
        return response;
    }
    std::vector<KDTestRecordedRequest> RequestsTo(const std::string& prefix) {
        std::vector<KDTestRecordedRequest> found;
        for (auto& r : peer_->Requests(0, 0.5))
            if (r.path.rfind(prefix, 0) == 0) found.push_back(r);
        return found;
    }
    std::string Package() { return peer_->State()["package"].AsString(); }
    std::string PackagePath() const { return downloads_ + "kelvordisk-1.15.deb"; }

    std::string base_;       // temporary folder of the test
    std::string downloads_;  // the updater's download directory
    std::unique_ptr<KDTestPeer> peer_;
    std::unique_ptr<KelvorUpdater> updater_;
};

// The running version is 110, as the query shows, so 110 and 109 count as up to date. A skip
// version covers itself and everything below: 115 is skipped with 115 and with 120, while 116 is
// offered despite 115. Exactly one answer comes from each check, either a message or an offer.
TEST_F(UpdaterTest, TheVersionDecidesBetweenUpToDateSkippedAndOffered) {
    struct Case {
        int feedVersion;
        int skipVersion;
        const char* message;  // null: offered
    } cases[] = {
        {110, 0, "Kelvor Disk Vantrel is up to date!"},
        {109, 0, "Kelvor Disk Vantrel is up to date!"},
        {115, 115, "Kelvor Disk Vantrel is set to skip the current update"},
        {115, 120, "Kelvor Disk Vantrel is set to skip the current update"},
        {116, 115, nullptr},
        {111, 0, nullptr},
    };
    for (const Case& c : cases) {
        // Names the feed version in a failure, as all cases share the same assertions.
        SCOPED_TRACE(c.feedVersion);
        peer_->SetState("{\"version\": " + std::to_string(c.feedVersion) + "}");
        const RecordingResponse response = Check(false, c.skipVersion);
        if (c.message != nullptr) {
            ASSERT_EQ(response.messages.size(), 1u);
            EXPECT_EQ(response.messages[0].type, etInformational);
            EXPECT_EQ(response.Last(), c.message);
            EXPECT_TRUE(response.offers.empty());
        } else {
            EXPECT_TRUE(response.messages.empty());
            ASSERT_EQ(response.offers.size(), 1u);
            EXPECT_EQ(response.offers[0].version, c.feedVersion);
            // The title and the URL are the feed's own text and stay at 1.15 whatever number is in
            // the version field; only that number enters the comparison.
            EXPECT_EQ(response.offers[0].title, "Version 1.15");
            EXPECT_EQ(response.offers[0].url, "https://" + peer_->Host() + "/downloads/kelvordisk-1.15.deb");
            // Without the download flag the offer names no local file.
            EXPECT_EQ(response.offers[0].file, "");
        }
    }
    const auto feeds = RequestsTo("/updatecheck.aspx");
    ASSERT_FALSE(feeds.empty());
    EXPECT_EQ(feeds[0].Query("productid"), "19");
    EXPECT_EQ(feeds[0].Query("versionid"), "110");
    EXPECT_EQ(feeds[0].Query("platformid"), "4");
    EXPECT_EQ(feeds[0].Query("beta"), "0");
    EXPECT_EQ(feeds[0].Query("archid"), "x64");
    EXPECT_EQ(feeds[0].Query("machineid").size(), 32u);
    // None of the checks above asked for a download, so an offer alone must not fetch the package.
    EXPECT_TRUE(RequestsTo("/downloads/").empty());
}

// Leaves out one element or attribute at a time. Each gap has its own message, placed after a
// common first line, which is why the start and the detail are checked separately.
TEST_F(UpdaterTest, AFeedWithoutAPartFailsWithItsMessage) {
    const std::pair<const char*, const char*> cases[] = {
        {"item", "Unable to locate item in update feed."},
        {"title", "Unable to locate item title."},
        {"sparkle:releaseNotesLink", "Unable to locate release notes."},
        {"enclosure", "Unable to locate enclosure."},
        {"url", "Unable to locate enclosure url."},
        {"length", "Unable to locate enclosure length."},
        {"sparkle:version", "Unable to locate enclosure version."},
        {"sparkle:shortVersionString", "Unable to locate enclosure short version string."},
        {"md5", "Unable to locate enclosure MD5."},
    };
    for (const auto& [omitted, message] : cases) {
        SCOPED_TRACE(omitted);
        peer_->SetState(std::string("{\"omit\": [\"") + omitted + "\"]}");
        const RecordingResponse response = Check(false);
        ASSERT_EQ(response.messages.size(), 1u);
        EXPECT_EQ(response.messages[0].type, etWarning);
        // A result of 0 means that the text begins with this line; npos would mean that it
        // doesn't.
        EXPECT_EQ(response.Last().rfind("There was an error processing the update feed:\n", 0), 0u);
        EXPECT_NE(response.Last().find(message), std::string::npos) << response.Last();
        EXPECT_TRUE(response.offers.empty());
    }
}

// Downloads are switched on for most of these checks to show that the feed is judged as a whole
// before anything is fetched: a bad feed yields one message, with no notice of a download ahead of
// it.
TEST_F(UpdaterTest, MalformedFeedsAreReportedAsFeedErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"<rss><channel><item>", "Error parsing update feed:"},
        {"not xml at all", "Error parsing update feed:"},
        {"<html><body>maintenance</body></html>", "Unable to locate item in update feed."},
    };
    for (const auto& [feed, message] : cases) {
        SCOPED_TRACE(feed);
        peer_->SetState("{\"feed\": " + KDTestJson::Quote(feed) + "}");
        const RecordingResponse response = Check(true);
        ASSERT_EQ(response.messages.size(), 1u);
        EXPECT_NE(response.Last().find("xXMLParseFailed"), std::string::npos) << response.Last();
        EXPECT_NE(response.Last().find(message), std::string::npos) << response.Last();
    }
    peer_->SetState(R"({"feed": null, "version": "11x"})");
    EXPECT_NE(Check(false).Last().find("Invalid enclosure version."), std::string::npos);
    // An MD5 that isn't a plain hash is rejected while the feed is read, before any use of the
    // value.
    peer_->SetState(R"({"version": 115, "md5": "../../etc/passwd"})");
    EXPECT_NE(Check(true).Last().find("Invalid enclosure MD5."), std::string::npos);
    EXPECT_TRUE(RequestsTo("/downloads/").empty());
}

// Three checks share one download directory. The first fetches the package, the second finds it
// intact and sends no download request, and the third finds changed content and fetches again, so
// the request count goes 1, 1, 2.
TEST_F(UpdaterTest, ADownloadIsVerifiedKeptPrivateAndReusedByTheNextCheck) {
    RecordingResponse response = Check(true);
    ASSERT_EQ(response.messages.size(), 1u);
    EXPECT_EQ(response.Last(),
              "Kelvor Disk Vantrel is downloading version 1.15.  You will be prompted when it is ready to install.");
    ASSERT_EQ(response.offers.size(), 1u);
    EXPECT_EQ(response.offers[0].file, PackagePath());
    EXPECT_EQ(ReadAll(PackagePath()), Package());
    // Directory and package are open to their owner only, whatever the umask would have allowed.
    EXPECT_EQ(Mode(downloads_), 0700u);
    EXPECT_EQ(Mode(PackagePath()), 0600u);
    EXPECT_EQ(RequestsTo("/downloads/").size(), 1u);

    response = Check(true);
    ASSERT_EQ(response.offers.size(), 1u);
    EXPECT_EQ(response.offers[0].file, PackagePath());
    EXPECT_EQ(RequestsTo("/downloads/").size(), 1u) << "the verified package was fetched again";

    // A package that no longer matches is fetched again.
    std::ofstream(PackagePath(), std::ios::trunc) << "tampered";
    response = Check(true);
    ASSERT_EQ(response.offers.size(), 1u);
    EXPECT_EQ(ReadAll(PackagePath()), Package());
    EXPECT_EQ(RequestsTo("/downloads/").size(), 2u);
}

TEST_F(UpdaterTest, AnHttpDownloadUrlIsFetchedOverHttps) {
    peer_->SetState(R"({"url": "http://{host}/downloads/kelvordisk-1.15.deb"})");
    const RecordingResponse response = Check(true);
    ASSERT_EQ(response.offers.size(), 1u) << response.Last();
    EXPECT_EQ(response.offers[0].url, "http://" + peer_->Host() + "/downloads/kelvordisk-1.15.deb");
    EXPECT_EQ(ReadAll(PackagePath()), Package());
}

// One request and four retries make five attempts. Four 503 answers are therefore survived, and
// five end the check with xHTTPBadResult. The feed and the package each have an allowance of their
// own.
TEST_F(UpdaterTest, ServerErrorsAreRetriedAtOnceFourTimes) {
    peer_->Script(R"({"path": "/updatecheck.aspx", "responses": [{"status": 503, "times": 4}]})");
    RecordingResponse response = Check(false);
    ASSERT_EQ(response.offers.size(), 1u) << response.Last();
    auto feeds = RequestsTo("/updatecheck.aspx");
    ASSERT_EQ(feeds.size(), 5u);
    EXPECT_LT(feeds.back().time - feeds.front().time, 1.5) << "pauses between server errors";

    peer_->Script(R"({"path": "/updatecheck.aspx", "responses": [{"status": 503, "times": 5}]})");
    response = Check(false);
    EXPECT_TRUE(response.offers.empty());
    EXPECT_NE(response.Last().find("xHTTPBadResult"), std::string::npos) << response.Last();
    // The log isn't cleared between the checks: five requests from the first and five from this
    // one.
    EXPECT_EQ(RequestsTo("/updatecheck.aspx").size(), 10u);

    peer_->Script(R"({"path_prefix": "/downloads/", "responses": [{"status": 502, "times": 4}]})");
    response = Check(true);
    ASSERT_EQ(response.offers.size(), 1u) << response.Last();
    EXPECT_EQ(ReadAll(PackagePath()), Package());
    // Four 502 answers and the fifth, good one; the checks before had downloads off and added
    // nothing to this count.
    EXPECT_EQ(RequestsTo("/downloads/").size(), 5u);
}

// In these cases the feed itself is accepted and the failure comes later, in the download step, so
// the message has another first line than a feed error. The cases cover a wrong hash, URLs that
// end in no usable file name, a scheme other than http or https, and a URL with a user name.
TEST_F(UpdaterTest, AFailedOrCorruptDownloadLeavesNoFileBehind) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"md5": "0123456789abcdef0123456789abcdef"})", "MD5 mismatch on downloaded update"},
        {R"({"url": "{base}/downloads/"})", "Update download URL names no file."},
        {R"({"url": "{base}/downloads/.."})", "Update download URL names no file."},
        {R"({"url": "ftp://{host}/downloads/x.deb"})", "Error parsing update download URL."},
        {R"({"url": "https://user@{host}/downloads/x.deb"})", "Error parsing update download URL."},
    };
    for (const auto& [state, message] : cases) {
        SCOPED_TRACE(state);
        peer_->SetState(state);
        const RecordingResponse response = Check(true);
        EXPECT_TRUE(response.offers.empty());
        // The notice that a download has begun may come before the failure, so the last message is
        // the one to look at.
        EXPECT_EQ(response.messages.back().type, etWarning);
        EXPECT_EQ(response.Last().rfind("An error ocurred while downloading the update:\n", 0), 0u);
        EXPECT_NE(response.Last().find(message), std::string::npos) << response.Last();
        // Clears the case's fields, so that a wrong MD5, for example, can't be what makes the next
        // case fail.
        peer_->Reset();
    }
    // The package now starts to arrive in pieces of 500 bytes and the connection breaks after
    // 1000, which leaves the updater with a partial file to remove.
    peer_->Script(
        R"({"path_prefix": "/downloads/", "responses": [{"pass": true, "chunk_size": 500, "chunk_delay": 0.05, "reset_after": 1000}]})");
    EXPECT_TRUE(Check(true).offers.empty());
    // Nothing at all is left in the directory: no package, no partial file.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + downloads_ + "')\"").c_str()), 0);
}

// The query is cut off before the last slash is looked for; otherwise a/b and ../../y would decide
// the name. The percent signs are not decoded but replaced: pkg%2f..%2fevil.deb becomes
// pkg_2f.._2fevil.deb, a single name inside the directory.
TEST_F(UpdaterTest, AQueryInTheDownloadUrlIsNotPartOfTheFileName) {
    peer_->SetState(R"({"url": "{base}/downloads/pkg%2f..%2fevil.deb?token=a/b&x=../../y"})");
    const RecordingResponse response = Check(true);
    ASSERT_EQ(response.offers.size(), 1u) << response.Last();
    EXPECT_EQ(response.offers[0].file, downloads_ + "pkg_2f.._2fevil.deb");
    EXPECT_EQ(ReadAll(response.offers[0].file), Package());
    // Only the local name is changed; the server is still asked for the exact target, query
    // included.
    EXPECT_EQ(RequestsTo("/downloads/")[0].target, "/downloads/pkg%2f..%2fevil.deb?token=a/b&x=../../y");
}

// Links wait under both names the updater writes to, the partial file and the finished package.
// Writing through either would change the victim, so its content is the proof, and the package has
// to end up as a regular file of its own.
TEST_F(UpdaterTest, ALinkPlantedInTheDownloadDirectoryIsNeverFollowed) {
    const std::string victim = base_ + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(mkdir((base_ + "/cache").c_str(), 0700), 0);
    // The directory exists with looser rights this time, and the check has to bring it to 0700 as
    // well.
    ASSERT_EQ(mkdir(downloads_.c_str(), 0755), 0);
    ASSERT_EQ(symlink(victim.c_str(), PackagePath().c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (downloads_ + ".kelvordisk-1.15.deb.part").c_str()), 0);

    const RecordingResponse response = Check(true);
    ASSERT_EQ(response.offers.size(), 1u) << response.Last();
    EXPECT_EQ(ReadAll(victim), "keep me");
    EXPECT_FALSE(IsSymlink(PackagePath()));
    EXPECT_EQ(ReadAll(PackagePath()), Package());
    EXPECT_EQ(Mode(downloads_), 0700u);
}

// Here the directory itself is the link. It is refused before anything is written, which the empty
// target shows.
TEST_F(UpdaterTest, ADownloadDirectoryThatIsALinkIsRefused) {
    const std::string elsewhere = base_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base_ + "/cache").c_str(), 0700), 0);
    // The path is spelled out because downloads_ ends in a slash, and a link can't be created
    // under such a name.
    ASSERT_EQ(symlink(elsewhere.c_str(), (base_ + "/cache/updates").c_str()), 0);
    const RecordingResponse response = Check(true);
    EXPECT_TRUE(response.offers.empty());
    EXPECT_NE(response.Last().find("not a private directory"), std::string::npos) << response.Last();
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + elsewhere + "')\"").c_str()), 0);
}

// The package stalls after 100 bytes for 30 seconds, so a Shutdown that returns within 5 has cut
// the transfer short and not waited for it. An end on request isn't a failure: the listener hears
// nothing more, and the partial file is gone.
TEST_F(UpdaterTest, ShutdownEndsAStalledDownloadSilently) {
    peer_->Script(R"({"path_prefix": "/downloads/", "responses": [{"pass": true, "stall_after": 100, "stall": 30}]})");
    // Has to outlive the check, which writes to it from its own thread until Shutdown returns.
    RecordingResponse response;
    updater_->StartCheck("", &response, true, 0);
    Eventually([&] { return !RequestsTo("/downloads/").empty(); }, std::chrono::seconds(10));
    // The request is in the log before its answer gets through; this pause lets the transfer reach
    // the stall.
    usleep(300'000);
    const auto start = std::chrono::steady_clock::now();
    updater_->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(response.messages.size(), 1u) << response.Last();  // only "downloading", no failure
    EXPECT_TRUE(response.offers.empty());
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + downloads_ + "')\"").c_str()), 0);
}

}  // namespace
