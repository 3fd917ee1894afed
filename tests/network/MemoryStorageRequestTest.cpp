// What the in-memory store adds to the conformance suite's operations: its
// request log and its faults.
#include <gtest/gtest.h>

#include <string>

#include "network/StringBodySource.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/MemoryStorageRequest.h"

namespace {

// userData is the string whose address was passed to ReadFile. Data is appended, so a body
// arriving in pieces adds up, and a string used again has to be cleared first.
void Sink(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<std::string*>(context.userData)->append(data, size_t(length));
}

class MemoryStoreTest : public ::testing::Test {
protected:
    void Write(const std::string& name, const std::string& body) {
        StringBodySource source(body.data(), int64_t(body.size()));
        store_.WriteFile(name.c_str(), int64_t(body.size()), ReadStringBody, &source, false, nullptr, nullptr);
    }
    // Returns the content from offset to its end, as a resumed download would get it.
    std::string Read(const std::string& name, int64_t offset = 0) {
        std::string data;
        store_.ReadFile(name.c_str(), Sink, nullptr, &data, offset);
        return data;
    }
    MemoryStorageRequest store_;
};

// The number in the log is the body length for a PUT and the offset for a GET, and 0 for the
// others here. The listing has an empty name, hence the two spaces in "LIST  0".
TEST_F(MemoryStoreTest, LogsEveryRequest) {
    Write("a", "12345");
    Read("a", 2);
    store_.CheckObjectExists("a");
    store_.DeleteFile("a");
    store_.GetObjectList("", nullptr, 0, nullptr);
    std::vector<std::string> seen;
    for (const auto& c : store_.Log()) seen.push_back(c.verb + " " + c.name + " " + std::to_string(c.number));
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT a 5", "GET a 2", "HEAD a 0", "DELETE a 0", "LIST  0"}));
}

TEST_F(MemoryStoreTest, FailsTheNthRequestOnceOrAlways) {
    Write("a", "x");
    // Counting starts at this call, so the earlier write does not matter: the first read passes
    // and the second gets the 503.
    store_.FailRequest(2, false, 503);
    EXPECT_EQ(Read("a"), "x");
    const auto refused = ThrownBy([&] { Read("a"); });
    EXPECT_EQ(refused.code, xHTTPBadResult);
    EXPECT_EQ(refused.httpStatus, 503);
    EXPECT_EQ(Read("a"), "x") << "once: the next request passes";

    // With true each request from the first on fails, until ClearFaults. Status 0 with an
    // exception code stands for a failure without any HTTP answer.
    store_.FailRequest(1, true, 0, xConnectFailed);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ThrownBy([&] { store_.CheckObjectExists("a"); }).code, xConnectFailed);
    store_.ClearFaults();
    EXPECT_TRUE(store_.CheckObjectExists("a"));
}

// A 404 on the existence check is an answer, "not there", and gives false; a 500 on the time query
// is thrown with its status.
TEST_F(MemoryStoreTest, InjectedStatusReachesTheHeadQueries) {
    Write("a", "x");
    store_.FailRequest(1, false, 404);
    EXPECT_FALSE(store_.CheckObjectExists("a"));
    store_.FailRequest(1, false, 500);
    EXPECT_EQ(ThrownBy([&] { store_.GetLastModifiedTime("a", nullptr, nullptr); }).httpStatus, 500);
}

TEST_F(MemoryStoreTest, BodyCutShort) {
    Write("a", "0123456789");
    // The next request delivers 4 bytes and then breaks off, so the reader holds "0123" and can go
    // on from offset 4.
    store_.CutBodyShort(1, 4);
    std::string got;
    EXPECT_EQ(ThrownBy([&] { store_.ReadFile("a", Sink, nullptr, &got, 0); }).code, xRecvDisconnected);
    EXPECT_EQ(got, "0123");
    EXPECT_EQ(Read("a", 4), "456789") << "the caller resumes from what it has";

    // The same fault on an upload reports a broken send instead of a broken receive.
    store_.CutBodyShort(1, 3);
    EXPECT_EQ(ThrownBy([&] { Write("b", "abcdef"); }).code, xSendDisconnected);
    EXPECT_FALSE(store_.HasObject("b")) << "a cut upload stores nothing";

    // The third argument replaces the usual disconnect code.
    store_.CutBodyShort(1, 2, xSocketTimeout);
    got.clear();
    EXPECT_EQ(ThrownBy([&] { store_.ReadFile("a", Sink, nullptr, &got, 0); }).code, xSocketTimeout);
    EXPECT_EQ(got, "01");
}

TEST_F(MemoryStoreTest, LongBodiesAreCountedNotKept) {
    // The limit is inclusive: "0123" with its 4 bytes is kept, while the 10-byte body leaves only
    // its size, which the time query and the listing still report.
    store_.SetKeepBytesUpTo(4);
    Write("long", "0123456789");
    Write("short", "0123");
    int64_t size = 0;
    EXPECT_GT(store_.GetLastModifiedTime("long", &size, nullptr), 0);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(store_.GetObject("long").Size(), 10);
    EXPECT_TRUE(store_.GetObject("long").data.empty());
    EXPECT_EQ(Read("long"), "") << "a counted object reads back empty";
    KFoundFileListPtr listed = store_.GetObjectList("long", nullptr, 0, nullptr);
    ASSERT_EQ(listed->Count(), 1);
    EXPECT_EQ(listed->GetFirst()->fileSize, 10);
    EXPECT_EQ(Read("short"), "0123");
}

// By default deleting a missing object passes silently; the strict setting turns the same call
// into a 404.
TEST_F(MemoryStoreTest, DeleteOfAMissingObjectOnAStrictStore) {
    store_.DeleteFile("never");
    store_.SetMissingDeleteThrows(true);
    EXPECT_EQ(ThrownBy([&] { store_.DeleteFile("never"); }).httpStatus, 404);
}

TEST_F(MemoryStoreTest, BucketsAndKeyPrefix) {
    // The part after the slash is a key prefix, so "x" written here is found as "disk/x" once the
    // bucket is set to plain "b".
    store_.CreateAndSetBucket("b/disk", nullptr);
    Write("x", "in the disk folder");
    MemoryStorageRequest::Object o = store_.GetObject("x");
    EXPECT_EQ(o.etag.size(), 32u);
    store_.SetBucket("b", true);
    EXPECT_TRUE(store_.HasObject("disk/x"));
    // The bucket still holds disk/x, so the delete meant for empty buckets is refused with a
    // conflict.
    EXPECT_EQ(ThrownBy([&] { store_.DeleteEmptyBucket(); }).httpStatus, 409);
    store_.DeleteBucketAndContents("b");
    EXPECT_FALSE(store_.CheckBucketExists("b"));
    // This test never creates "memory", so the store has it from the start, and deleting "b"
    // leaves it alone.
    EXPECT_TRUE(store_.CheckBucketExists("memory"));
}

}  // namespace
