// Bucket names, disk formats and display names.
#include <gtest/gtest.h>

#include <string>

#include "configuration/BucketNames.h"
#include "foundation/KDException.h"
#include "tests/support/KDTestParamName.h"

namespace {

constexpr const char* kHex32 = "052fc4e6e684416c07c291703b24599c";  // MD5 of "AKIAEXAMPLE"

// The account is part of the input because the same name can have another type under another
// account: "0123456789abcdef0-Docs" is btLegacy for atSharedS3 but btAdvOV for atOrvane.
struct NameCase {
    const char* bucketName;
    BucketAccountType account;
    BucketType type;
    const char* displayName;
};

class BucketNameShapes : public ::testing::TestWithParam<NameCase> {};

TEST_P(BucketNameShapes, TypeAndDisplayName) {
    const NameCase& c = GetParam();
    // The second argument must not influence these results; BuiltNamesAreRecognised passes null in
    // its place.
    EXPECT_EQ(GetBucketTypeFromName(c.bucketName, "ignored", c.account), c.type) << c.bucketName;
    EXPECT_EQ(std::string(BucketNameToDisplayName(c.bucketName, "ignored", c.account)), c.displayName) << c.bucketName;
}

// For advanced names the display name is the text after the slash without a leading number and one
// '-' or '_' behind it: "12-Backup" and "12Backup" both give "Backup". "2024" stays whole, since
// nothing else would be left, and a name without a slash is shown unchanged. A legacy name is cut
// at its last slash, so "a/b/c" gives "c". Orvane names lose their first 9 characters, the length
// of "ovkd2-eu-", whatever these are: "0123456789abcdef0-Docs" becomes "9abcdef0-Docs".
INSTANTIATE_TEST_SUITE_P(
    Names, BucketNameShapes,
    ::testing::Values(
        // compatible: any other shape, shown unchanged
        NameCase{"my-bucket", atSharedS3, btCompatible, "my-bucket"}, NameCase{"", atAmazonPersonal, btCompatible, ""},
        NameCase{"0123456789abcdef-x", atSharedS3, btCompatible, "0123456789abcdef-x"},    // 16 hex
        NameCase{"0123456789abcdef0-", atSharedS3, btCompatible, "0123456789abcdef0-"},    // nothing after '-'
        NameCase{"0123456789ABCDEF0-x", atSharedS3, btCompatible, "0123456789ABCDEF0-x"},  // upper case
        NameCase{"0123456789abcdef0123456789abcdef0-x", atSharedS3, btCompatible,
                 "0123456789abcdef0123456789abcdef0-x"},  // 33 hex
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-fr", atSharedS3, btCompatible,
                 "kd2-052fc4e6e684416c07c291703b24599c-fr"},
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-usx", atSharedS3, btCompatible,
                 "kd2-052fc4e6e684416c07c291703b24599c-usx"},
        // legacy: 17 to 32 hex digits, '-' and a name
        NameCase{"0123456789abcdef0-Docs", atSharedS3, btLegacy, "Docs"},
        NameCase{"52fc4e6e684416c7c291703b24599c-my-disk", atAmazonPersonal, btLegacy, "my-disk"},
        NameCase{"0123456789abcdef0123456789abcdef-a/b/c", atSharedS3, btLegacy, "c"},
        // advanced
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-us", atSharedS3, btAdv,
                 "kd2-052fc4e6e684416c07c291703b24599c-us"},
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-eu/Photos", atAmazonPersonal, btAdv, "Photos"},
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-us/12-Backup", atSharedS3, btAdv, "Backup"},
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-us/12Backup", atSharedS3, btAdv, "Backup"},
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-us/2024", atSharedS3, btAdv, "2024"},
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-us/7_x", atSharedS3, btAdv, "x"},
        // the account decides for Orvane and Google Storage
        NameCase{"ovkd2-eu-Archive", atOrvane, btAdvOV, "Archive"}, NameCase{"ovkd2-us-", atOrvane, btAdvOV, ""},
        NameCase{"0123456789abcdef0-Docs", atOrvane, btAdvOV, "9abcdef0-Docs"},
        NameCase{"kd2-052fc4e6e684416c07c291703b24599c-us/Cloud", atGoogleStorage, btAdvGS3, "Cloud"},
        NameCase{"plain-name", atGoogleStorage, btAdvGS3, "name"},
        NameCase{"plain", atGoogleStorage, btAdvGS3, "plain"}),
    ([](const auto& info) { return KDTestParamName(info.param.bucketName, info.index); }));

// The expected name is a std::string, not a char pointer, because several cases join it from
// kHex32 at run time.
struct ForTypeCase {
    BucketType type;
    BucketLocation location;
    std::string expected;
};

class BucketNameForType : public ::testing::TestWithParam<ForTypeCase> {};

TEST_P(BucketNameForType, BuildsTheBucketName) {
    const ForTypeCase& c = GetParam();
    // The account stays atAmazonPersonal in every case, also for the Orvane and Google types, so
    // the requested type alone decides the shape of the name.
    EXPECT_EQ(std::string(GetBucketNameForType("disk", "AKIAEXAMPLE", c.type, c.location, atAmazonPersonal)),
              c.expected);
}

// The location shows up only in the advanced shapes; compatible and legacy names drop it. btAdvGS3
// does write "-eu", although GetBucketLocationFromBucket answers blUS for every Google Storage
// name it is tested with.
INSTANTIATE_TEST_SUITE_P(Types, BucketNameForType,
                         ::testing::Values(ForTypeCase{btCompatible, blUS, "disk"},
                                           // byte by byte without leading zeros: 05 -> 5, 07 -> 7
                                           ForTypeCase{btLegacy, blEU, "52fc4e6e684416c7c291703b24599c-disk"},
                                           ForTypeCase{btAdv, blUS, std::string("kd2-") + kHex32 + "-us/disk"},
                                           ForTypeCase{btAdv, blEU, std::string("kd2-") + kHex32 + "-eu/disk"},
                                           ForTypeCase{btAdvGS3, blEU, std::string("kd2-") + kHex32 + "-eu/disk"},
                                           ForTypeCase{btAdvOV, blEU, "ovkd2-eu-disk"},
                                           ForTypeCase{btAdvOV, blUS, "ovkd2-us-disk"}),
                         ([](const auto& info) { return KDTestParamName(info.param.expected, info.index); }));

TEST(BucketNameForTypeErrors, UnknownTypeIsAnAssertion) {
    try {
        // The value 5 is one past btAdvGS3, the highest named type, so no naming rule applies and
        // the call has to throw instead of returning some name.
        GetBucketNameForType("disk", "k", static_cast<BucketType>(5), blUS, atSharedS3);
        FAIL() << "expected an exception";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_EQ(std::string(e.message), "0");
    }
}

TEST(BucketNameForTypeErrors, LegacyDigestBytesWithoutLeadingZeros) {
    // MD5("key76") = 0a506ee2684d9e695efbbfcad0001755: 0x0a prints as "a", 0x00 as "0".
    EXPECT_EQ(std::string(GetBucketNameForType("d", "key76", btLegacy, blUS, atSharedS3)),
              "a506ee2684d9e695efbbfcad001755-d");
}

TEST(BucketNameForTypeErrors, BuiltNamesAreRecognised) {
    // Building and parsing must stay in step: a change to either shape that the other side does
    // not follow breaks this loop. Only these two types are listed because for Orvane and Google
    // Storage the account, not the name, decides the type.
    for (BucketType type : {btLegacy, btAdv}) {
        // The blank and the capitals in "My Disk" must survive the way there and back, and the
        // region goes into the btAdv name only.
        CStr name = GetBucketNameForType("My Disk", "AKIAEXAMPLE", type, blEU, atSharedS3);
        EXPECT_EQ(GetBucketTypeFromName(name, nullptr, atSharedS3), type) << name.GetString();
        EXPECT_EQ(std::string(BucketNameToDisplayName(name, nullptr, atSharedS3)), "My Disk");
    }
}

}  // namespace
