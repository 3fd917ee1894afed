// Service settings: defaults, ids, legacy keys, proxy texts, look-ups, limits.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ConfigTestSupport.h"
#include "configuration/GlobalConfig.h"
#include "tests/support/KDTestParamName.h"

namespace {

// Checks GlobalConfig and its parts by building them in memory, loading short XML texts with
// LoadItemFromText and reading the public values back. Two tables feed parameterised tests: proxy
// texts go through parsing and packing again, and stored rate limits go through loading. Some
// results rest on state shared by the whole process, namely the root flag in TestDirectories() and
// the counter that numbers disks. Tests therefore restore the flag through ScopedRoot and compare
// disk ids relative to the first one they receive.
bool IsHex32(const CStr& text) {
    if (text.GetLength() != 32) return false;
    for (unsigned i = 0; i < 32; ++i) {
        char c = text[i];
        // Only lower-case digits pass, so a key written with A to F fails here although it is
        // valid hexadecimal.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Swaps root/non-root for the scope.
class ScopedRoot {
public:
    // The initialiser list runs before the body, so old_ holds the previous flag by the time the
    // new one is stored.
    explicit ScopedRoot(bool root) : old_(TestDirectories().root) { TestDirectories().root = root; }
    ~ScopedRoot() { TestDirectories().root = old_; }

private:
    bool old_;  // restored on exit
};

// Two configurations are built because the generated values are random: only comparing them shows
// that each gets its own key and GUID. Generating them must not count as a user change, hence the
// check of Modified().
TEST(GlobalDefaults, FreshKeyAndGuidUnmodified) {
    GlobalConfig a;
    GlobalConfig b;
    EXPECT_TRUE(IsHex32(a.configEncryptionKey.value));
    EXPECT_TRUE(IsHex32(a.configGUID.value));
    EXPECT_NE(std::string(a.configEncryptionKey.value), std::string(b.configEncryptionKey.value));
    EXPECT_NE(std::string(a.configGUID.value), std::string(b.configGUID.value));
    EXPECT_FALSE(a.Modified());
    EXPECT_FALSE(a.computerName.value.IsEmpty());
    EXPECT_EQ(a.listenPort.value, 2667);
    EXPECT_TRUE(a.useFileSystemNetworkRedirector.value);
}

TEST(GlobalDefaults, CacheDirectoryMarkerIsIgnoredByRoot) {
    std::string marker = TestDirectories().app.File("kelvordiskusb.txt");
    // An empty file is enough, since its presence alone switches the directory for a user who is
    // not root.
    WriteFile(marker, "");
    std::string company = TestDirectories().cache.Path() + "/server-cache/";
    {
        ScopedRoot user(false);
        EXPECT_EQ(std::string(GlobalConfig::DefaultCacheDirectory()), "./cache/");
    }
    {
        ScopedRoot root(true);
        EXPECT_EQ(std::string(GlobalConfig::DefaultCacheDirectory()), company);
    }
    // The marker has to go before the last check, which expects the ordinary directory for a
    // non-root user as well. The checks above are EXPECTs, so this line is reached even when one
    // of them fails.
    std::remove(marker.c_str());
    ScopedRoot user(false);
    EXPECT_EQ(std::string(GlobalConfig::DefaultCacheDirectory()), company);
}

// Both disks claim id 7, so a load that numbers afresh can be told from one that keeps the stored
// ids.
const char* kTwoDisks =
    "<r><GlobalConfig><buckets>"
    "<value><BucketConfig><bucketName>a</bucketName><bucketID>7</bucketID></BucketConfig></value>"
    "<value><BucketConfig><bucketName>b</bucketName><bucketID>7</bucketID></BucketConfig></value>"
    "</buckets></GlobalConfig></r>";

TEST(DiskIds, EachFreshLoadTakesTheNextIds) {
    GlobalConfig first;
    LoadItemFromText(first, kTwoDisks, nullptr, kConfigLoadFreshIds);
    // Other tests in the process may already have drawn ids, so the first one is read instead of
    // assumed. If it is 5, the two loads must give 5, 6 and then 7, 8.
    int a = first.buckets.GetAt(0)->bucketID.value;
    EXPECT_EQ(first.buckets.GetAt(1)->bucketID.value, a + 1);
    EXPECT_EQ(first.GetBucketConfigByID(a + 1), first.buckets.GetAt(1));

    GlobalConfig second;
    LoadItemFromText(second, kTwoDisks, nullptr, kConfigLoadFreshIds);
    EXPECT_EQ(second.buckets.GetAt(0)->bucketID.value, a + 2);
    EXPECT_EQ(second.buckets.GetAt(1)->bucketID.value, a + 3);
    // Loading must also set the back pointer of each disk to the configuration that received it.
    EXPECT_EQ(second.buckets.GetAt(0)->owner, &second);

    GlobalConfig kept;
    LoadItemFromText(kept, kTwoDisks, nullptr, 0);
    EXPECT_EQ(kept.buckets.GetAt(0)->bucketID.value, 7) << "management texts keep their ids";
}

// A disk text that carries its own secret key is converted during the load: the key pair becomes
// an account with a default nickname, and the disk keeps only the access key.
TEST(LegacySecretKey, MovesIntoTheAccountList) {
    GlobalConfig config;
    LoadItemFromText(config,
                     "<r><GlobalConfig><buckets><value><BucketConfig><accessKey>A</accessKey>"
                     "<secretKey>S</secretKey></BucketConfig></value></buckets></GlobalConfig></r>");
    ASSERT_EQ(config.amazonAccounts.Count(), 1);
    ConfigAmazonAccount* account = config.amazonAccounts.GetFirst();
    EXPECT_EQ(std::string(account->nickname.value), "My Amazon S3 Account");
    EXPECT_EQ(std::string(account->accessKey.value), "A");
    EXPECT_EQ(std::string(account->secretKey.value), "S");
    BucketConfig* disk = config.buckets.GetFirst();
    EXPECT_TRUE(disk->secretKey.value.IsEmpty());
    EXPECT_TRUE(disk->secretKey.Modified());
    EXPECT_EQ(disk->GetAccountType(), atAmazonPersonal);
    // The disk's own field is empty by now, so the S can only come from the account found through
    // the access key.
    EXPECT_EQ(std::string(disk->GetSecretKey()), "S");
}

// The account list already has access key A with another secret. No second account is added, OLD
// stays, and the S stored with the disk is dropped.
TEST(LegacySecretKey, ExistingAccountWins) {
    GlobalConfig config;
    LoadItemFromText(config,
                     "<r><GlobalConfig><amazonAccounts><value><amazonAccount><accessKey>A</accessKey>"
                     "<secretKey>OLD</secretKey><nickname>Mine</nickname></amazonAccount></value>"
                     "</amazonAccounts><buckets><value><BucketConfig><accessKey>A</accessKey>"
                     "<secretKey>S</secretKey></BucketConfig></value></buckets></GlobalConfig></r>");
    ASSERT_EQ(config.amazonAccounts.Count(), 1);
    EXPECT_EQ(std::string(config.GetSecretKey("A")), "OLD");
    EXPECT_EQ(std::string(config.GetAccountName("A")), "Mine");
    EXPECT_TRUE(config.buckets.GetFirst()->secretKey.value.IsEmpty());
    // An unknown access key gives a placeholder name but an empty secret, so a caller has to test
    // the secret for emptiness.
    EXPECT_EQ(std::string(config.GetAccountName("B")), "Unknown");
    EXPECT_TRUE(config.GetSecretKey("B").IsEmpty());
}

struct ProxyCase {
    const char* packed;
    bool enabled;
    ProxyType type;
    const char* server;
    const char* user;
    const char* password;
    const char* packedAgain;  // GetPackedString after FromPackedString
};

class ProxyPackedText : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyPackedText, ParsesAndPacks) {
    const ProxyCase& c = GetParam();
    ConfigProxyServer proxy("proxyServer");
    proxy.proxyType.Set(ptSocks4);  // an empty text keeps the type
    proxy.FromPackedString(c.packed);
    EXPECT_EQ(proxy.enabled.value, c.enabled);
    EXPECT_EQ(proxy.proxyType.value, c.type);
    EXPECT_EQ(std::string(proxy.proxyServer.value), c.server);
    EXPECT_EQ(std::string(proxy.userName.value), c.user);
    EXPECT_EQ(std::string(proxy.password.value), c.password);
    EXPECT_EQ(std::string(proxy.GetPackedString()), c.packedAgain);
    // The value the HTTP client takes is the one its text form would give.
    EXPECT_EQ(std::string(proxy.GetProxySetting().ToText()), c.packedAgain);
    // A proxy setting counts as set exactly when the group is enabled, which the empty text leaves
    // off.
    EXPECT_EQ(proxy.GetProxySetting().IsSet(), c.enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProxyPackedText,
    ::testing::Values(ProxyCase{"socks5://u:@proxy:1080", true, ptSocks5, "proxy:1080", "u", "",
                                "socks5://u:@proxy:1080"},
                      ProxyCase{"proxy:8080", true, ptHttp, "proxy:8080", "", "", "http://proxy:8080"},
                      ProxyCase{"", false, ptSocks4, "", "", "", ""},
                      ProxyCase{"http10://a:b@c@host", true, ptHttp10, "host", "a", "b@c", "http10://a:b@c@host"},
                      ProxyCase{"gopher://host:1", true, ptHttp, "host:1", "", "", "http://host:1"},
                      ProxyCase{"socks5hn://user:p:w@h", true, ptSocks5hn, "h", "user", "p:w", "socks5hn://user:p:w@h"},
                      ProxyCase{"socks4a://justuser@h", true, ptSocks4a, "h", "justuser", "", "socks4a://justuser:@h"}),
    ([](const auto& info) { return KDTestParamName(info.param.packed, info.index); }));

// This plain test can share the name of the parameterised class because the table's tests are
// registered under Texts/ProxyPackedText.
TEST(ProxyPackedText, OnlyRealChangesMarkTheGroup) {
    ConfigProxyServer proxy("proxyServer");
    proxy.FromPackedString("");
    EXPECT_FALSE(proxy.Modified());
    // A type without a protocol gives an empty text and no error. The reverse look-up respects
    // case, so SOCKS5 in capitals falls back to HTTP.
    EXPECT_EQ(std::string(ConfigProxyServer::ProtocolForProxyType(static_cast<ProxyType>(6))), "");
    EXPECT_EQ(ConfigProxyServer::ProxyTypeForProtocol("SOCKS5"), ptHttp);
}

// The disk is handed to the configuration and never deleted here; the returned pointer is only for
// the caller's checks. Each disk gets the same bucket name, which the look-up by name relies on
// below.
BucketConfig* MountedDisk(GlobalConfig& config, const char* mount, int disabled) {
    auto* disk = new BucketConfig();
    disk->bucketName.Set("kd2-052fc4e6e684416c07c291703b24599c-us/x");
    disk->networkDrive.Set(PlatformVersionLinux, mount);
    disk->bucketDisabledFeatures.Set(disabled);
    config.AddBucketConfig(disk);
    return disk;
}

TEST(DiskLookups, MountPathsAndFeatures) {
    GlobalConfig config;
    EXPECT_TRUE(config.BackupAllowed());
    EXPECT_TRUE(config.SyncFoldersAllowed());
    EXPECT_TRUE(config.DriveMappingAllowed()) << "no disks forbid nothing";

    // In two's complement -9 has every bit set except 8. With that mask backups remain allowed
    // while sync folders are forbidden.
    BucketConfig* a = MountedDisk(config, "/mnt/a", -9);
    BucketConfig* ab = MountedDisk(config, "/mnt/ab", -9);
    BucketConfig* found = nullptr;
    EXPECT_TRUE(config.IsUnderKelvorDisk("/mnt/abc", &found));
    EXPECT_EQ(found, a) << "the first prefix in list order";
    EXPECT_TRUE(config.IsKelvorDisk("/mnt/ab"));
    // IsKelvorDisk wants the whole mount path, unlike IsUnderKelvorDisk, which accepted the same
    // text above.
    EXPECT_FALSE(config.IsKelvorDisk("/mnt/abc"));
    EXPECT_FALSE(config.IsUnderKelvorDisk("/other", &found));
    // Both disks carry this name, and the first in list order is returned.
    EXPECT_EQ(config.GetBucketConfigByBucketName("kd2-052fc4e6e684416c07c291703b24599c-us/x"), a);

    EXPECT_TRUE(config.BackupAllowed());
    EXPECT_FALSE(config.SyncFoldersAllowed());
    // One disk that permits a feature is enough to allow it for the whole configuration, even
    // though the other still forbids it.
    ab->bucketDisabledFeatures.Set(0);
    EXPECT_TRUE(config.SyncFoldersAllowed());
    EXPECT_TRUE(config.DriveMappingAllowed());
}

// The constructor argument has no influence on the element name that is written. Reading ignores
// case, so publishconfig and TIMETOLIVE are still recognised.
TEST(PublishSettings, ElementNameIsFixed) {
    PublishConfig publish("anything");
    publish.timeToLive.Set(3);
    EXPECT_NE(SaveItemToText(publish).find("<PublishConfig modified=\"1\">"), std::string::npos);
    PublishConfig loaded;
    LoadItemFromText(loaded, "<r><publishconfig><TIMETOLIVE>9</TIMETOLIVE></publishconfig></r>");
    EXPECT_EQ(loaded.timeToLive.value, 9);
}

struct RateCase {
    const char* stored;
    int loaded;
};

class RateLimitRange : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateLimitRange, IsClampedOnLoad) {
    // The group carries a modified mark but the rateLimit element does not, so a flag on the item
    // after loading could only come from the clamping.
    std::string xml = std::string("<r><uploadLimit modified=\"1\"><rateLimit>") + GetParam().stored +
                      "</rateLimit></uploadLimit></r>";
    ConfigRateLimit limit("uploadLimit");
    LoadItemFromText(limit, xml.c_str());
    EXPECT_EQ(limit.rateLimit.value, GetParam().loaded);
    EXPECT_FALSE(limit.rateLimit.Modified()) << "clamping is not a user change";
}

// The accepted range is 0 to 1600000 with both ends included: 1600001 is cut to 1600000, -5 is
// raised to 0, and text that is no number loads as 0. The two extremes of a 32-bit int show that
// the clamping does not wrap.
INSTANTIATE_TEST_SUITE_P(Limits, RateLimitRange,
                         ::testing::Values(RateCase{"800", 800}, RateCase{"-5", 0}, RateCase{"-2147483648", 0},
                                           RateCase{"0", 0}, RateCase{"2147483647", 1600000},
                                           RateCase{"1600001", 1600000}, RateCase{"1600000", 1600000},
                                           RateCase{"x", 0}),
                         ([](const auto& info) { return KDTestParamName(info.param.stored, info.index); }));

}  // namespace
