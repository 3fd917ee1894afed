// Listings and bucket operations against the local object store, and the
// same requests through the Google Storage variant and in host style.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "network/GS3Request.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

using S3ListingTest = SwiftTest;

// Follows next[0] from the first entry to null, so the names come out in list order and the order
// checks below mean something. An empty list gives an empty vector.
std::vector<std::string> Names(const KFoundFileListPtr& list) {
    std::vector<std::string> out;
    for (KFoundFile* f = list->GetFirst(); f != nullptr; f = f->next[0]) out.push_back(f->fileName);
    return out;
}

// Writes (or deletes) count small objects "prefix%05d" with 8 threads.
void WriteMany(const std::string& bucket, const std::string& prefix, int count, bool remove = false) {
    // The eight threads share this counter. Each next++ hands out one index, so no two threads
    // handle the same object and none is skipped. A thread stops at its first index of count or
    // more, which with count 25 leaves the counter at 33.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each thread builds its own request, so the threads share nothing that changes except
            // the counter.
            S3Request request;
            request.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), KDTestSwift::Get().S3SecretKey().c_str());
            request.SetBucket(bucket.c_str(), true);
            for (int i = next++; i < count; i = next++) {
                char name[64];
                // The zero padding makes name order equal number order. Without it k1000 would
                // sort before k101 and the listing could not be compared index by index.
                std::snprintf(name, sizeof(name), "%s%05d", prefix.c_str(), i);
                if (remove)
                    request.DeleteFile(name);
                else
                    request.UploadEmptyFile(name, false);
            }
        });
    // The threads use next and the parameters by reference, so they must end before this function
    // returns.
    for (auto& t : threads) t.join();
}

TEST_F(S3ListingTest, PagedListingOfMoreThanOnePage) {
    const int count = 1010;
    WriteMany(bucket_, "k", count);
    // With no marker and a maximum of 0 the call has to go on past the first page by itself and
    // return all 1010 names.
    auto all = request_.GetObjectList("", nullptr, 0, nullptr);
    const std::vector<std::string> names = Names(all);
    ASSERT_EQ(names.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        char expected[16];
        std::snprintf(expected, sizeof(expected), "k%05d", i);
        ASSERT_EQ(names[size_t(i)], expected);
    }
    // maxCount 1000 on a store of 1000 keys a page: one page, marker set.
    CStr marker = "";
    // The marker is both input and output. It goes in empty and comes back as the last name
    // delivered, k00999, because the numbering starts at 0. The second call continues after it and
    // gets the ten names k01000 to k01009. An empty marker then says that nothing is left.
    auto first = request_.GetObjectList("", &marker, 1000, nullptr);
    EXPECT_EQ(first->Count(), 1000);
    EXPECT_STREQ(marker.GetString(), "k00999");
    auto rest = request_.GetObjectList("", &marker, 1000, nullptr);
    EXPECT_EQ(rest->Count(), count - 1000);
    EXPECT_STREQ(Names(rest).front().c_str(), "k01000");
    EXPECT_TRUE(marker.IsEmpty());
    WriteMany(bucket_, "k", count, true);  // faster than the serial cleanup
}

TEST_F(S3ListingTest, DelimiterAndKeyPrefix) {
    // Each object holds its own full key as content, so a later read shows which key was really
    // reached.
    for (const char* name : {"top", "a/1", "a/2", "b/c/1", "b/d", "p/x/1", "p/x/2", "p/y", "p/z/deep/1"})
        Write(request_, name, name);
    struct Item {
        FoundObjectType type;
        std::string name;
    };
    // The callback captures nothing and gets this vector through the untyped pointer, so the type
    // in its cast must match this one.
    std::vector<Item> seen;
    auto collect = [](FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* p) {
        static_cast<std::vector<Item>*>(p)->push_back({type, name});
        return true;
    };
    request_.GetObjectListCB("", collect, &seen, nullptr, 0, "/");
    // The nine keys fold to four entries in name order: a/, b/, p/ and top. This must be an ASSERT
    // because the lines below index up to 3.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].name, "a/");
    EXPECT_EQ(seen[0].type, fotCommonPrefix);
    EXPECT_EQ(seen[3].name, "top");
    EXPECT_EQ(seen[3].type, fotObject);
    // The list form drops the folded prefixes and keeps only real objects. GetSubBuckets does the
    // reverse and also strips the slash, so a/ becomes a.
    EXPECT_EQ(Names(request_.GetObjectList("", nullptr, 0, "/")), std::vector<std::string>{"top"});
    EXPECT_EQ(Names(request_.GetSubBuckets()), (std::vector<std::string>{"a", "b", "p"}));

    // A request set to a key prefix names everything relative to it.
    S3Request inside;
    Configure(inside);
    inside.SetBucket((bucket_ + "/p").c_str(), true);
    EXPECT_EQ(Names(inside.GetObjectList("", nullptr, 0, nullptr)),
              (std::vector<std::string>{"x/1", "x/2", "y", "z/deep/1"}));
    // Only the next level below p counts: y is an object and is left out, and p/z/deep/1
    // contributes just z.
    EXPECT_EQ(Names(inside.GetSubBuckets()), (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(Read(inside, "x/2"), "p/x/2");
    // Writing goes through the prefix too: new is stored as p/new, which the request on the whole
    // bucket can read.
    Write(inside, "new", "n");
    EXPECT_EQ(Read(request_, "p/new"), "n");
}

TEST_F(S3ListingTest, Buckets) {
    auto list = request_.GetBucketList();
    const auto names = Names(list);
    // Only membership is checked, so other buckets on the store do not disturb the test.
    EXPECT_NE(std::find(names.begin(), names.end(), bucket_), names.end());
    // Only the bucket part counts here. Nothing was written under some/prefix, yet the answer is
    // true.
    EXPECT_TRUE(request_.CheckBucketExists((bucket_ + "/some/prefix").c_str()));
    EXPECT_FALSE(request_.CheckBucketExists((bucket_ + "x").c_str()));
    EXPECT_TRUE(request_.IsBucketUS(bucket_.c_str()));
    request_.CreateAndSetBucket(bucket_.c_str(), nullptr);  // ours already: accepted

    extraBucket_ = UniqueBucket("-2");
    S3Request other;
    Configure(other);
    other.CreateAndSetBucket(extraBucket_.c_str(), nullptr);
    EXPECT_TRUE(request_.CheckBucketExists(extraBucket_.c_str()));
    // This call takes no name: it deletes the bucket that CreateAndSetBucket left set on the
    // request. The same name is created again below.
    other.DeleteEmptyBucket();
    EXPECT_FALSE(request_.CheckBucketExists(extraBucket_.c_str()));

    other.CreateAndSetBucket(extraBucket_.c_str(), nullptr);
    // Together with the next line this makes 26 objects, some below a prefix and one with a blank
    // in its name, which the removal must all find and delete.
    WriteMany(extraBucket_, "d/", 25);
    Write(other, "e f", "g");
    S3Request remover;
    Configure(remover);
    remover.DeleteBucketAndContents(extraBucket_.c_str());
    EXPECT_FALSE(request_.CheckBucketExists(extraBucket_.c_str()));
    remover.DeleteBucketAndContents(extraBucket_.c_str());  // gone already: nothing to do
    // The two deletions differ on a missing bucket: DeleteBucketAndContents returns quietly,
    // DeleteEmptyBucket throws.
    EXPECT_EQ(Code([&] { other.DeleteEmptyBucket(); }), xHTTPBadResult);
}

TEST_F(S3ListingTest, HostStyle) {
    LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, KDTestSwift::Get().S3VirtualHostDomain());
    extraBucket_ = UniqueBucket("-h");
    S3Request hosted;
    Configure(hosted);
    hosted.CreateAndSetBucket(extraBucket_.c_str(), KDTestSwift::Get().Value("KD_TEST_S3_LOCATION").c_str());
    // Stops the test if the request fell back to path style, since the rest would then pass
    // without covering host style.
    ASSERT_FALSE(hosted.IsPathStyle());
    EXPECT_EQ(std::string(hosted.GetHost().GetString()), extraBucket_ + "." + KDTestSwift::Get().S3VirtualHostDomain());
    Write(hosted, "dir/a b", "hosted");
    EXPECT_EQ(Read(hosted, "dir/a b"), "hosted");
    // A listing prefix only filters and stays in the names. A prefix given to SetBucket, as for
    // prefixed below, is left off by the caller.
    EXPECT_EQ(Names(hosted.GetObjectList("dir/", nullptr, 0, nullptr)), std::vector<std::string>{"dir/a b"});
    hosted.CopyFile("dir/a b", "copy", nullptr, nullptr, nullptr, nullptr);
    S3Request prefixed;
    Configure(prefixed);
    prefixed.SetBucket((extraBucket_ + "/dir").c_str(), false);
    EXPECT_EQ(Read(prefixed, "a b"), "hosted");
    // Both objects have to go first, because DeleteEmptyBucket does not clear the bucket.
    hosted.DeleteFile("dir/a b");
    hosted.DeleteFile("copy");
    hosted.DeleteEmptyBucket();
    // The endpoint is shared state, so the normal host is put back before request_ is used again.
    LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, KDTestSwift::Get().S3Host());
    EXPECT_FALSE(request_.CheckBucketExists(extraBucket_.c_str()));
}

TEST_F(S3ListingTest, GoogleStorageVariantOnTheSameStore) {
    LoopbackEndpoints::Set(KDEndpoint::GSBaseHost, KDTestSwift::Get().S3Host());
    GS3Request gs;
    Configure(gs);
    gs.SetBucket(bucket_.c_str(), true);
    Write(gs, "g", "google");
    EXPECT_EQ(Read(request_, "g"), "google");
    // The store answers in S3's namespace, which Google Storage's is not.
    EXPECT_EQ(Code([&] { gs.GetObjectList("", nullptr, 0, nullptr); }), xBadXML);
    EXPECT_EQ(Code([&] { gs.GetBucketList(); }), xBadXML);
    // The same gs object succeeds after this change, so the namespace has to be looked up for each
    // answer and not kept from construction.
    LoopbackEndpoints::Set(KDEndpoint::GSNamespace, "http://s3.amazonaws.com/doc/2006-03-01/");
    EXPECT_EQ(Names(gs.GetObjectList("", nullptr, 0, nullptr)), std::vector<std::string>{"g"});
    EXPECT_TRUE(gs.CheckBucketExists(bucket_.c_str()));
    EXPECT_TRUE(gs.IsBucketUS(bucket_.c_str()));
}

}  // namespace
