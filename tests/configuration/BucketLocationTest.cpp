// Bucket regions and type texts (the functions live with the bucket names).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "configuration/BucketConfig.h"
#include "configuration/BucketNames.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// The digits number exactly 32, so "kd2-" plus this text is 36 characters long; the lengths in
// S3NamesByLength count on that.
const std::string hex32 = "052fc4e6e684416c07c291703b24599c";

// A heap copy of exactly the text's size, so AddressSanitizer catches a read past its end.
std::unique_ptr<char[]> Exact(const std::string& text) {
    // The extra byte holds the terminator. The caller must keep the returned owner alive for as
    // long as it uses the raw pointer.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

TEST(BucketLocation, S3NamesByLength) {
    const std::string full = "kd2-" + hex32 + "-eu/Data";
    struct Case {
        size_t length;
        int expected;  // location, or -1 for code 129
    };
    // Length 36 ends right before the dash and is rejected. At 37 ("-") and 38 ("-e") the region
    // is incomplete and counts as US; 39 is the first cut that holds the whole "-eu", and the
    // "/Data" added up to 44 changes nothing.
    for (const Case& c : {Case{0, -1}, Case{36, -1}, Case{37, blUS}, Case{38, blUS}, Case{39, blEU}, Case{44, blEU}}) {
        SCOPED_TRACE(c.length);
        const auto name = Exact(full.substr(0, c.length));
        // For a rejected name the call throws before EXPECT_EQ can compare, so -1 is never matched
        // by a returned value; a call that did return would fail here as well as below.
        const auto e = CaughtException([&] { EXPECT_EQ(GetS3BucketLocationFromPath(name.get()), c.expected); });
        if (c.expected < 0) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code, xInvalidBucketName);
            EXPECT_STREQ(e->message, "");
        } else {
            EXPECT_FALSE(e);
        }
    }
    EXPECT_EQ(GetS3BucketLocationFromPath(Exact("kd2-" + hex32 + "-us").get()), blUS);
}

TEST(BucketLocation, OrvaneNamesByLength) {
    struct Case {
        const char* name;
        int expected;
    };
    // The dash after "ovkd2" is the least a name needs. Only a full "eu" behind it gives blEU, so
    // "ovkd2-e" still counts as US.
    for (const Case& c : {Case{"", -1}, Case{"ovkd2", -1}, Case{"ovkd2-", blUS}, Case{"ovkd2-e", blUS},
                          Case{"ovkd2-eu", blEU}, Case{"ovkd2-eu-Photos", blEU}, Case{"ovkd2-us-Photos", blUS}}) {
        SCOPED_TRACE(c.name);
        const auto name = Exact(c.name);
        const auto e = CaughtException([&] { EXPECT_EQ(GetOVBucketLocationFromPath(name.get()), c.expected); });
        EXPECT_EQ(e.has_value(), c.expected < 0);
        if (e) {
            EXPECT_EQ(e->code, xInvalidBucketName);
        }
    }
}

TEST(BucketLocation, ByBucketTypeNotAccountType) {
    const std::string euDisk = "kd2-" + hex32 + "-eu/Data";
    EXPECT_EQ(GetBucketLocationFromBucket(atSharedS3, euDisk.c_str(), "k"), blEU);
    EXPECT_EQ(GetBucketLocationFromBucket(atAmazonPersonal, euDisk.c_str(), "k"), blEU);
    EXPECT_EQ(GetBucketLocationFromBucket(atOrvane, "ovkd2-eu-x", "k"), blEU);
    // Google Storage is always US, whatever the name says.
    EXPECT_EQ(GetBucketLocationFromBucket(atGoogleStorage, euDisk.c_str(), "k"), blUS);
    // Even an empty name gets an answer here, while the S3 lookup by path throws on one.
    EXPECT_EQ(GetBucketLocationFromBucket(atGoogleStorage, "", "k"), blUS);
    // Neither name carries a region: the first has the compatible shape, the second the legacy one
    // with 17 hex digits. The call must throw rather than fall back to US.
    for (const char* other : {"plain-bucket", "0123456789abcdef0-Docs"}) {
        SCOPED_TRACE(other);
        const auto e = CaughtException([&] { GetBucketLocationFromBucket(atSharedS3, other, "k"); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, xNotSupported);
        EXPECT_STREQ(e->message, "Unable to get a location for this online disk type");
    }
}

TEST(BucketTypeTexts, LongAndShort) {
    struct Case {
        int type;
        const char* text;
        const char* shortText;
    };
    for (const Case& c :
         {Case{0, "Compatible", "Compatible"}, Case{1, "Kelvor Disk 1.0", "1.0"}, Case{2, "Kelvor Disk 2.0", "2.0"},
          Case{3, "Kelvor Disk 2.0OV", "2.0OV"}, Case{4, "Kelvor Disk 2.0GS3", "2.0GS3"},
          Case{5, "Unknown Type", "Unknown"}, Case{-1, "Unknown Type", "Unknown"}}) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(BucketTypeToString(static_cast<BucketType>(c.type)), c.text);
        EXPECT_STREQ(BucketTypeToStringShort(static_cast<BucketType>(c.type)), c.shortText);
    }
}

TEST(BucketConfigOrder, ByDisplayNameIgnoringCase) {
    BucketConfig a;
    BucketConfig b;
    // Only the part after the slash takes part in the order. Whole names would put "kd2-..."
    // behind "Beta", and a case-sensitive compare would put 'a' (97) behind 'B' (66), so the -1
    // below needs both rules.
    a.bucketName.value = "kd2-" + CStr(hex32.c_str()) + "-us/alpha";
    b.bucketName.value = "Beta";
    EXPECT_EQ(BucketConfigSortByDisplayName(&a, &b), -1);
    EXPECT_EQ(BucketConfigSortByDisplayName(&b, &a), 1);
    // Equal display names compare as 0 although the bucket names differ, so there is no tie-break
    // on the full name.
    b.bucketName.value = "ALPHA";
    EXPECT_EQ(BucketConfigSortByDisplayName(&a, &b), 0);
}

}  // namespace
