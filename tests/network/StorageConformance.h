/*
 * Each test works through a typed fixture whose helpers wrap the store's request object: Write and
 * Read move bodies as strings, and List gathers the items a callback receives into a vector.
 * Because a test starts with an empty bucket, it can compare a listing of the whole bucket
 * exactly. ETags are checked against an MD5 computed here, not against a second answer from the
 * store. The tests are templates and run only where a store type is instantiated with the suite,
 * and a new test must also be named in the registration at the end.
 */
#pragma once
// The storage conformance suite: one typed suite over BaseStorageRequest
// that every store runs (in memory, S3 and Google Storage on the local
// store's S3 API, Orvane on its Swift API). It pins what each operation
// means; where the stores answer differently, the store's traits say how and
// the tests check each store's own answer, so a change on either side shows.
//
// A store type S provides:
//   static constexpr const char* Name;       // the row's name
//   static constexpr bool FoldsByDelimiter;  // delimiter listings and markers (S3), or neither (Orvane)
//   static constexpr bool MissingDeleteThrows;
//   static constexpr bool ReadAtTheEndIsComplete;  // an offset equal to the size reads nothing and succeeds
//   static constexpr int PageSize;           // names per listing page of the store
//   void SetUp(); void TearDown();           // a fresh, empty bucket for each test
//   BaseStorageRequest& Request();           // set to that bucket
//   std::string MetaLine(name, value);       // a metadata header line of the store
//   bool Copy(source, destination, metaLines);  // server-side copy; false: the store has none

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/MD5Helper.h"
#include "network/BaseStorageRequest.h"
#include "network/StringBodySource.h"
#include "tests/support/shared/CaughtException.h"

namespace storage_conformance {

// One listed item: kind and name.
struct Item {
    FoundObjectType type;
    std::string name;
    int64_t size;
    std::string etag;
    // Equality looks at kind and name only, so an expected list can give 0 and "" for the size and
    // the ETag.
    bool operator==(const Item& o) const { return type == o.type && name == o.name; }
};

struct Listing {
    std::vector<Item> items;
    int stopAfter = 0;  // 0: never stop
};

// The listing callback: p is the Listing that receives the items, and the return value says
// whether to go on. With stopAfter at 2, the first item gives 1 < 2 and asks for more, and the
// second gives 2 < 2 and ends the listing. A null ETag is stored as an empty text.
inline bool Collect(FoundObjectType type, const char* name, int64_t size, int64_t, const char* etag, void* p) {
    auto* l = static_cast<Listing*>(p);
    l->items.push_back({type, name, size, etag ? etag : ""});
    return l->stopAfter == 0 || int(l->items.size()) < l->stopAfter;
}

// A body may arrive in several pieces, so each one is appended to the string that Read passes as
// user data. The length is used and no closing null is looked for, so zero bytes in a body
// survive.
inline void SinkData(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<std::string*>(context.userData)->append(data, size_t(length));
}

inline std::string Md5Hex(const std::string& data) {
    MD5Helper md5;
    md5.UpdateHash(data.data(), int64_t(data.size()));
    std::string hex = md5.FinalizeHashHex().GetString();
    // The hex digits are lowered here and in Lower, so that the case a store uses for its ETags
    // does not matter. The lambda takes unsigned char because tolower is undefined for negative
    // values.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return hex;
}

inline std::string Lower(const CStr& text) {
    std::string s = text.GetString();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace storage_conformance

// The framework builds a new fixture, and with it a new store_, for each test. The test bodies
// become members of templates derived from this class, so they must reach the helpers through
// this->.
template <class Store>
class StorageConformance : public ::testing::Test {
protected:
    using Item = storage_conformance::Item;

    void SetUp() override { store_.SetUp(); }
    void TearDown() override { store_.TearDown(); }

    BaseStorageRequest& R() { return store_.Request(); }

    // Sends the body and returns the ETag that the store gave for it. The source points into body,
    // and both stay alive until WriteFile returns. Empty headers are passed as null.
    CStr Write(const std::string& name, const std::string& body, const std::string& headers = {}) {
        StringBodySource source(body.data(), int64_t(body.size()));
        CStr etag;
        R().WriteFile(name.c_str(), int64_t(body.size()), ReadStringBody, &source, false,
                      headers.empty() ? nullptr : headers.c_str(), &etag);
        return etag;
    }
    // Returns the bytes from offset to the end. Failures leave as exceptions, so tests that expect
    // one wrap the call in ThrownBy.
    std::string Read(const std::string& name, int64_t offset = 0) {
        std::string data;
        R().ReadFile(name.c_str(), storage_conformance::SinkData, nullptr, &data, offset);
        return data;
    }
    // The marker works both ways: it brings in the place to resume from and takes back the place
    // where the listing stopped. A maxCount of 0 sets no limit, so the listing runs over as many
    // pages as there are.
    std::vector<Item> List(const char* prefix, const char* delimiter = nullptr, CStr* marker = nullptr,
                           int maxCount = 0) {
        storage_conformance::Listing listing;
        R().GetObjectListCB(prefix, storage_conformance::Collect, &listing, marker, maxCount, delimiter);
        return listing.items;
    }
    static std::vector<std::string> Names(const std::vector<Item>& items) {
        std::vector<std::string> names;
        for (const Item& i : items) names.push_back(i.name);
        return names;
    }
    // Writes count small objects named prefix + five digits, on several threads.
    void WriteMany(const std::string& prefix, int count) {
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // Taking a number and raising the counter is one atomic step, so each index below
                // count is written by exactly one thread. A thread leaves when the number it draws
                // is count or more. R() is used by eight threads at once here.
                for (int i = next++; i < count; i = next++) {
                    char name[64];
                    // The zero padding makes the order of the names the order of the numbers,
                    // which the paging test relies on.
                    std::snprintf(name, sizeof(name), "%s%05d", prefix.c_str(), i);
                    // An exception that left a thread's function would end the whole process, so
                    // failures are counted here and checked after the join.
                    try {
                        Write(name, std::to_string(i));
                    } catch (const KDException&) {
                        ++failures;
                    }
                }
            });
        for (auto& t : threads) t.join();
        // A failed ASSERT returns from this helper only, not from the test that called it.
        ASSERT_EQ(failures.load(), 0);
    }

    Store store_;
};

TYPED_TEST_SUITE_P(StorageConformance);

// The body has 16 bytes, so offset 10 leaves six and offset 15 just the last one. The ETag must be
// the same from the write, from the head request and from GetObjectEtag.
TYPED_TEST_P(StorageConformance, ReadWholeAndFromAnOffset) {
    const std::string body = "0123456789abcdef";
    const CStr etag = this->Write("obj", body);
    EXPECT_EQ(storage_conformance::Lower(etag), storage_conformance::Md5Hex(body)) << "ETag = MD5";
    EXPECT_EQ(this->Read("obj"), body);
    EXPECT_EQ(this->Read("obj", 10), "abcdef");
    EXPECT_EQ(this->Read("obj", 15), "f");
    // Starting at -1 shows that the call really wrote the size.
    int64_t size = -1;
    CStr headEtag;
    EXPECT_GT(this->R().GetLastModifiedTime("obj", &size, &headEtag), 0);
    EXPECT_EQ(size, int64_t(body.size()));
    EXPECT_EQ(storage_conformance::Lower(headEtag), storage_conformance::Md5Hex(body));
    int64_t time = 0;
    EXPECT_EQ(storage_conformance::Lower(this->R().GetObjectEtag("obj", &time)), storage_conformance::Md5Hex(body));
    EXPECT_GT(time, 0);
    EXPECT_TRUE(this->R().CheckObjectExists("obj"));
}

TYPED_TEST_P(StorageConformance, ReadAtAndPastTheEnd) {
    this->Write("ten", "0123456789");
    // For a store that refuses this read, the exception leaves before the comparison inside the
    // lambda is made, and the branch below checks it instead.
    const auto atEnd = ThrownBy([&] { EXPECT_EQ(this->Read("ten", 10), ""); });
    if (TypeParam::ReadAtTheEndIsComplete) {
        EXPECT_FALSE(atEnd) << atEnd.message;
    } else {
        ASSERT_TRUE(atEnd);
        EXPECT_EQ(atEnd.code, xHTTPBadResult);
        EXPECT_EQ(atEnd.httpStatus, 416);
    }
    // The object has 10 bytes, so 10 is its end and 11 the first offset past it. On the second,
    // all stores must agree.
    const auto past = ThrownBy([&] { this->Read("ten", 11); });
    ASSERT_TRUE(past) << "a read past the end is refused";
    EXPECT_EQ(past.code, xHTTPBadResult);
    EXPECT_EQ(past.httpStatus, 416);
}

TYPED_TEST_P(StorageConformance, WriteReplacesTheObject) {
    this->Write("obj", "first version");
    // The new body is shorter, 6 bytes against 13, so bytes left over from the old one would show
    // in both the read and the size.
    const CStr etag = this->Write("obj", "second");
    EXPECT_EQ(this->Read("obj"), "second");
    int64_t size = 0;
    this->R().GetLastModifiedTime("obj", &size, nullptr);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(storage_conformance::Lower(etag), storage_conformance::Md5Hex("second"));
}

TYPED_TEST_P(StorageConformance, EmptyObject) {
    this->R().UploadEmptyFile("empty", false);
    EXPECT_TRUE(this->R().CheckObjectExists("empty"));
    EXPECT_EQ(this->Read("empty"), "");
    int64_t size = -1;
    CStr etag;
    EXPECT_GT(this->R().GetLastModifiedTime("empty", &size, &etag), 0);
    EXPECT_EQ(size, 0);
    // This is the MD5 of no bytes at all.
    EXPECT_EQ(storage_conformance::Lower(etag), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_GT(this->R().UploadEmptyFile("empty2", true), 0) << "the modification time when asked for";
}

TYPED_TEST_P(StorageConformance, CopyWithReplacedMetadata) {
    const std::string oldMeta = this->store_.MetaLine("colour", "red");
    this->Write("source", "copied bytes", oldMeta);
    // Only the value is searched for, since the name of a metadata header differs from store to
    // store.
    EXPECT_NE(this->R().GetFileHeaders("source").Find("red"), -1) << "metadata is kept with the object";
    // This comes after the check of stored metadata, so a store without a copy is still tested for
    // that much before the skip ends the test.
    if (!this->store_.Copy("source", "copy", this->store_.MetaLine("shape", "round")))
        GTEST_SKIP() << TypeParam::Name << " has no server-side copy here";
    EXPECT_EQ(this->Read("copy"), "copied bytes");
    const CStr headers = this->R().GetFileHeaders("copy");
    EXPECT_NE(headers.Find("round"), -1) << headers.GetString();
    EXPECT_EQ(headers.Find("red"), -1) << "the given metadata replaces the source's: " << headers.GetString();
    EXPECT_EQ(this->Read("source"), "copied bytes");
}

TYPED_TEST_P(StorageConformance, DeleteRemovesTheObject) {
    this->Write("gone", "x");
    this->R().DeleteFile("gone");
    EXPECT_FALSE(this->R().CheckObjectExists("gone"));
    // The object must be gone from the listing too, not just from the head request.
    EXPECT_TRUE(this->List("").empty());
}

TYPED_TEST_P(StorageConformance, DeleteOfAMissingObject) {
    const auto thrown = ThrownBy([&] { this->R().DeleteFile("never-written"); });
    if (TypeParam::MissingDeleteThrows) {
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown.code, xHTTPBadResult);
        EXPECT_EQ(thrown.httpStatus, 404);
    } else {
        EXPECT_FALSE(thrown) << thrown.message;
    }
}

TYPED_TEST_P(StorageConformance, HeadAndReadOfAMissingObject) {
    int64_t size = 5;
    CStr etag = "kept?";
    // For a head request a missing object is an ordinary answer: -1, with the size set from 5 to
    // 0. Fetching the headers or the body of the same name throws a 404 instead.
    EXPECT_EQ(this->R().GetLastModifiedTime("missing", &size, &etag), -1);
    EXPECT_EQ(size, 0);
    int64_t time = 7;
    EXPECT_TRUE(this->R().GetObjectEtag("missing", &time).IsEmpty());
    EXPECT_FALSE(this->R().CheckObjectExists("missing"));
    for (const auto& thrown :
         {ThrownBy([&] { this->R().GetFileHeaders("missing"); }), ThrownBy([&] { this->Read("missing"); })}) {
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown.code, xHTTPBadResult);
        EXPECT_EQ(thrown.httpStatus, 404);
    }
}

TYPED_TEST_P(StorageConformance, ListingWithPrefix) {
    // The names are written out of order and must come back sorted by byte, where "/" comes before
    // "b", so "a/2" precedes "ab". Each body is the object's own name, which gives "a/1" its size
    // of 3 and its expected MD5.
    for (const char* name : {"b/1", "a/2", "ab", "a/1", "c"}) this->Write(name, name);
    EXPECT_EQ(this->Names(this->List("a")), (std::vector<std::string>{"a/1", "a/2", "ab"}));
    EXPECT_EQ(this->Names(this->List("a/")), (std::vector<std::string>{"a/1", "a/2"}));
    EXPECT_TRUE(this->List("d").empty());
    const auto all = this->List("");
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].name, "a/1");
    EXPECT_EQ(all[0].size, 3);
    EXPECT_EQ(storage_conformance::Lower(all[0].etag.c_str()), storage_conformance::Md5Hex("a/1"));
}

TYPED_TEST_P(StorageConformance, ListingWithDelimiter) {
    for (const char* name : {"b/1", "a/2", "ab", "a/x/1", "c"}) this->Write(name, name);
    const auto items = this->List("", "/");
    if (TypeParam::FoldsByDelimiter) {
        // With the delimiter, "a/2" and "a/x/1" fold into the single prefix "a/", and prefixes and
        // objects come merged in one name order.
        EXPECT_EQ(items, (std::vector<storage_conformance::Item>{{fotCommonPrefix, "a/", 0, ""},
                                                                 {fotObject, "ab", 0, ""},
                                                                 {fotCommonPrefix, "b/", 0, ""},
                                                                 {fotObject, "c", 0, ""}}));
        // Folding starts after the given prefix: "a/2" has no further slash and stays an object,
        // while "a/x/1" folds to "a/x/".
        EXPECT_EQ(this->List("a/", "/"), (std::vector<storage_conformance::Item>{{fotObject, "a/2", 0, ""},
                                                                                 {fotCommonPrefix, "a/x/", 0, ""}}));
    } else {
        EXPECT_EQ(this->Names(items), (std::vector<std::string>{"a/2", "a/x/1", "ab", "b/1", "c"}))
            << "no delimiter: every object";
    }
}

TYPED_TEST_P(StorageConformance, ListingOverSeveralPages) {
    // Two names more than a page holds force a second request. With a page of 1000 names, count is
    // 1002, and the last two names are p/01000 and p/01001.
    const int count = TypeParam::PageSize + 2;
    this->WriteMany("p/", count);
    // This name lies outside the prefix and must not turn up in the listing.
    this->Write("q", "after the pages");
    const auto all = this->List("p/");
    // The loop indexes all by count, so a wrong size has to end the test here.
    ASSERT_EQ(int(all.size()), count);
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "p/%05d", i);
        ASSERT_EQ(all[size_t(i)].name, name);
    }
    // A listing that stops at a page's end.
    CStr marker;
    const auto first = this->List("p/", nullptr, &marker, TypeParam::PageSize);
    if (TypeParam::FoldsByDelimiter) {
        EXPECT_EQ(int(first.size()), TypeParam::PageSize);
        ASSERT_TRUE(marker.NotEmpty()) << "the listing stopped before its end";
        // Resuming from the marker must give exactly the two names left over, neither repeating
        // the last one of the first page nor leaving one out.
        const auto rest = this->List("p/", nullptr, &marker);
        EXPECT_EQ(this->Names(rest),
                  (std::vector<std::string>{all[size_t(count - 2)].name, all[size_t(count - 1)].name}));
        EXPECT_TRUE(marker.IsEmpty()) << "at the end";
    } else {
        EXPECT_EQ(int(first.size()), TypeParam::PageSize) << "no page after maxCount names";
        EXPECT_TRUE(marker.IsEmpty()) << "no marker is written: the rest cannot be asked for";
    }
}

// Names must survive the trip through the URL unchanged, with no character read as syntax and no
// "..", "." or double slash folded as in a path.
TYPED_TEST_P(StorageConformance, AwkwardNames) {
    const std::vector<std::string> names = {"a b",        "100%",        "plus+sign", "q?x=1&y",    "hash#x",
                                            "semi;colon", "quote'(x)*!", "tilde~",    "dir//twice", "\xc3\xbc\xc3\xa9",
                                            "trailing ",  "x/..",        "y/./z",     "dot/../y"};
    for (const std::string& n : names) {
        const auto thrown = ThrownBy([&] { this->Write(n, "body of " + n); });
        ASSERT_FALSE(thrown) << "the write of \"" << n << "\": " << thrown.code << " " << thrown.message;
    }
    // Reading starts only after all the writes. If two names ended up as one object, the later
    // body would have replaced the earlier, and one of the comparisons would fail.
    for (const std::string& n : names) {
        EXPECT_EQ(this->Read(n), "body of " + n) << n;
        EXPECT_TRUE(this->R().CheckObjectExists(n.c_str())) << n;
    }
    std::vector<std::string> sorted = names;
    // std::string compares chars as unsigned bytes, so the name outside ASCII sorts last. The
    // stores' listings must have this same byte order.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(this->Names(this->List("")), sorted);
    for (const std::string& n : names) this->R().DeleteFile(n.c_str());
    EXPECT_TRUE(this->List("").empty());
}

// Each TYPED_TEST_P above has to be named here, and the framework checks the list against the
// tests that are defined.
REGISTER_TYPED_TEST_SUITE_P(StorageConformance, ReadWholeAndFromAnOffset, ReadAtAndPastTheEnd, WriteReplacesTheObject,
                            EmptyObject, CopyWithReplacedMetadata, DeleteRemovesTheObject, DeleteOfAMissingObject,
                            HeadAndReadOfAMissingObject, ListingWithPrefix, ListingWithDelimiter,
                            ListingOverSeveralPages, AwkwardNames);
