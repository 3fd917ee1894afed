// The Orvane listing's pages, queries and malformed pages, against a
// scripted stand-in of the object store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network/KelvorHTTP.h"
#include "network/OVFoundBucket.h"
#include "network/OVRequest.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestScript.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

// One listing page of the objects first..last (inclusive) named "o%04d",
// without the hash element of the object `noHash`.
std::string Page(int first, int last, int noHash = -1, const char* extra = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"c\">";
    char name[16];
    for (int i = first; i <= last; ++i) {
        // Padding to four digits makes the byte order of the names match the order of their
        // numbers, as in a real listing, where the marker for the next page is a name.
        std::snprintf(name, sizeof(name), "o%04d", i);
        // The byte count is the object's own number, so a size in the result shows which object it
        // came from; sizes[7] has to be 7.
        xml += std::string("<object><name>") + name + "</name>" +
               (i == noHash ? "" : "<hash>d41d8cd98f00b204e9800998ecf8427e</hash>") + "<bytes>" + std::to_string(i) +
               "</bytes><content_type>application/octet-stream</content_type>"
               "<last_modified>2024-02-03T04:05:06.123456</last_modified></object>";
    }
    return xml + extra + "</container>";
}

// A rule answering the container's listings with the bodies in turn.
std::string Rule(const std::vector<std::string>& bodies) {
    std::vector<std::string> answers;
    for (const std::string& body : bodies) answers.push_back(KDTestScript::Answer(200, body));
    return KDTestScript::RuleUnder("/v1/AUTH_t/c", answers);
}

// Collect fills this through its void pointer. Names and sizes are appended, so each listing needs
// a fresh one, while time keeps only the value of the last object.
struct Listed {
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    int64_t time = 0;
    int stopAfter = -1;  // return false after that many
};

// Listing callback whose return value decides whether to go on. The object is stored before the
// limit is tested, so with stopAfter 3 the third name is kept and the call for it returns false.
// The etag check would also fail for an object passed on without its hash.
bool Collect(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag, void* data) {
    auto* l = static_cast<Listed*>(data);
    EXPECT_EQ(type, fotObject);
    EXPECT_STREQ(etag, "d41d8cd98f00b204e9800998ecf8427e");
    l->names.emplace_back(name);
    l->sizes.push_back(size);
    l->time = time;
    return l->stopAfter < 0 || int(l->names.size()) < l->stopAfter;
}

// Gives each test its own scripted peer and an OVRequest pointed at container c on it. A test
// scripts the pages, runs a listing on request_, and compares what Collect or the returned list
// holds with the requests the peer recorded.
class OrvaneListingTest : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, and so before its OVRequest member exists.
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }
    void SetUp() override {
        peer_ = std::make_unique<KDTestPeer>("scripted");
        // Has to name the CA file of this test's own peer before the first request goes out. The
        // setting lives outside the fixture, so TearDown resets it for the tests that follow.
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, peer_->CaFile());
        request_.SetLoginInfo((peer_->Host() + "/v1/AUTH_t").c_str(), "AUTH_tk", false);
        request_.SetBucket("c", false);
        request_.SetClock(KDFakeClock::WithRealDates());
    }
    void TearDown() override { LoopbackEndpoints::ResetAll(); }

    std::vector<KDTestRecordedRequest> Requests() { return peer_->Requests(); }

    std::unique_ptr<KDTestPeer> peer_;
    OVRequest request_;
};

TEST_F(OrvaneListingTest, PagesOf500FollowTheLastName) {
    // Two full pages of 500 and one of 200 make 1200 names. The third page is below the limit, so
    // no fourth request follows.
    peer_->Script(Rule({Page(0, 499), Page(500, 999), Page(1000, 1199)}));
    Listed listed;
    request_.GetObjectListCB("o", Collect, &listed, nullptr, 0, nullptr);
    ASSERT_EQ(listed.names.size(), 1200u);
    EXPECT_EQ(listed.names[1199], "o1199");
    EXPECT_EQ(listed.sizes[7], 7);
    // The time of the last object, 2024-02-03T04:05:06.123456, read as UTC with the fraction
    // dropped.
    EXPECT_EQ(listed.time, 1706933106);
    const auto r = Requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].target, "/v1/AUTH_t/c?format=xml&limit=500&marker=&prefix=o");
    // The marker is the last name of the page before. The first request sends it too, but empty.
    EXPECT_EQ(r[1].Query("marker"), "o0499");
    EXPECT_EQ(r[2].Query("marker"), "o0999");
    EXPECT_EQ(r[0].Header("X-Storage-Token"), "AUTH_tk");
}

TEST_F(OrvaneListingTest, LargeMaxCountAsksOnePage) {
    peer_->Script(Rule({Page(0, 1199)}));
    // A maximum above the usual page size of 500 becomes the limit itself. The 1200 objects are
    // fewer than 2000, so one request is enough.
    KFoundFileListPtr list = request_.GetObjectList("", nullptr, 2000, nullptr);
    EXPECT_EQ(list->Count(), 1200);
    const auto r = Requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Query("limit"), "2000");
}

TEST_F(OrvaneListingTest, WhereAListingEnds) {
    // In the first row 499 of 500 objects are handed out, yet the page counts as full and the next
    // one is fetched, giving 499 + 2 = 501 names. A maxCount of 100 does not cut the page short:
    // all 500 arrive, and only the second request is saved. In the last row 499 objects are one
    // too few for a full page, so the second page is never asked for.
    struct Case {
        const char* what;
        std::vector<std::string> pages;
        int stopAfter, maxCount;
        size_t names, requests;
    } cases[] = {
        {"an object without hash is skipped but counted", {Page(0, 499, 10), Page(500, 501)}, -1, 0, 501, 2},
        {"the callback stops the listing", {Page(0, 499), Page(500, 999)}, 3, 0, 3, 1},
        {"maxCount ends after the whole page", {Page(0, 499), Page(500, 999)}, -1, 100, 500, 1},
        {"a short page ends the listing", {Page(0, 498), Page(499, 999)}, -1, 0, 499, 1},
    };
    for (const Case& c : cases) {
        peer_->Script(Rule(c.pages));
        // Without this the request count would include those of the earlier rows.
        peer_->ClearRequests();
        Listed listed;
        listed.stopAfter = c.stopAfter;
        request_.GetObjectListCB("", Collect, &listed, nullptr, c.maxCount, nullptr);
        EXPECT_EQ(listed.names.size(), c.names) << c.what;
        EXPECT_EQ(Requests().size(), c.requests) << c.what;
    }
}

TEST_F(OrvaneListingTest, RepeatedNamesAreNotHandedOutTwice) {
    // The second page overlaps the first and adds only 500 to 749, which makes 750 names. The
    // third repeats known names alone, so following its marker would go round in circles.
    peer_->Script(Rule({Page(0, 499), Page(250, 749), Page(0, 499)}));
    Listed listed;
    const auto t = ThrownBy([&] { request_.GetObjectListCB("", Collect, &listed, nullptr, 0, nullptr); });
    EXPECT_EQ(t.code, xBadXML) << "a page that brings nothing new ends a listing that would never end";
    // Names passed to the callback before the throw stay with the caller, so a failed listing may
    // already have delivered part of its result.
    EXPECT_EQ(listed.names.size(), 750u);
    EXPECT_EQ(listed.names.back(), "o0749");
}

TEST_F(OrvaneListingTest, MalformedPagesFail) {
    struct Case {
        std::string body;
        int code;
    } cases[] = {
        {"<container><object>", xXMLParseFailed},
        {"not xml at all", xXMLParseFailed},
    };
    for (const Case& c : cases) {
        // Unreadable pages have to throw, because an empty list would look to the caller like a
        // container without objects.
        peer_->Script(Rule({c.body}));
        EXPECT_EQ(ThrownBy([&] { request_.GetObjectList("", nullptr, 0, nullptr); }).code, c.code) << c.body;
    }
    peer_->Script(
        R"({"path_prefix": "/v1/AUTH_t/c", "responses": [{"status": 401, "body": "<html><title>Unauthorized</title></html>"}]})");
    const auto t = ThrownBy([&] { request_.GetObjectList("", nullptr, 0, nullptr); });
    // The status decides before the body is read as a listing; otherwise this HTML page would end
    // as a parse failure.
    EXPECT_EQ(t.code, xHTTPBadResult);
    EXPECT_EQ(t.httpStatus, 401);
}

TEST_F(OrvaneListingTest, ControlBytesInNamesSurvive) {
    // XML 1.0 forbids the byte 0x05, and a conforming parser turns a bare carriage return into a
    // line feed, yet both must arrive unchanged or the object could not be addressed by its name.
    // The literal is split after \x05 because the c that follows is a hex digit and would become
    // part of the escape.
    peer_->Script(
        Rule({"<container><object><name>a\rb\x05"
              "c</name><hash>d41d8cd98f00b204e9800998ecf8427e</hash>"
              "<bytes>1</bytes><last_modified>2024-01-01T00:00:00</last_modified></object></container>"}));
    Listed listed;
    request_.GetObjectListCB("", Collect, &listed, nullptr, 0, nullptr);
    ASSERT_EQ(listed.names.size(), 1u);
    EXPECT_EQ(listed.names[0],
              "a\rb\x05"
              "c");
}

TEST_F(OrvaneListingTest, ContainerList) {
    peer_->Script(
        R"({"path": "/v1/AUTH_t", "responses": [{"body": "<account><container><name>c1</name><count>3</count><bytes>300</bytes></container><container><name>c2</name><bytes>5</bytes></container><container><name>c3</name><count>1</count><bytes>9</bytes></container></account>", "times": -1}]})");
    KFoundFileListPtr list = request_.GetBucketList();
    // The container c2 has no count element and is left out, so c3 moves up to index 1.
    ASSERT_EQ(list->Count(), 2);
    // The cast is needed to reach objectCount and is not checked at run time; it relies on
    // GetBucketList filling its list with OVFoundBucket objects.
    auto* first = static_cast<OVFoundBucket*>(list->GetAt(0));
    EXPECT_STREQ(first->fileName, "c1");
    EXPECT_EQ(first->fileSize, 300);
    EXPECT_EQ(first->objectCount, 3);
    EXPECT_STREQ(list->GetAt(1)->fileName, "c3");
    EXPECT_EQ(Requests()[0].target, "/v1/AUTH_t?format=xml");
    EXPECT_TRUE(request_.CheckBucketExists("c3"));
    // A container left out of the list also counts as not existing. The name c on the next line
    // begins both listed names and is still not found, so whole names are compared.
    EXPECT_FALSE(request_.CheckBucketExists("c2"));
    EXPECT_FALSE(request_.CheckBucketExists("c"));
}

}  // namespace
