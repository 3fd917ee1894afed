// The settings format of older versions: key=value lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "ConfigTestSupport.h"
#include "configuration/KDConfiguration.h"
#include "configuration/SettingsProtectionKey.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortEnvironment.h"
#include "tests/support/KDTestEnv.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Checks KDConfiguration and its key=value text by loading a fixture, comparing fields, and
// comparing saved text line by line or as a whole. The test class redirects HOME to a temporary
// directory before each test and clears the process-wide protection key afterwards. The place of a
// saved file decides how its secrets look: plain in the start directory, behind a PROTECTED:
// prefix elsewhere. A password prompt goes further and wraps the entire text, which then needs
// both the protection key and a matching login password.
constexpr const char* kFixtureName = "legacy-settings.txt";
constexpr const char* kProtectionKey = "00112233445566778899aabbccddeeff";

// The fixture as the writer puts it back in the start directory (no protection).
constexpr const char* kWrittenBack =
    "LoginUsername=old.user@example.com\n"
    "LoginPassword=login pw\n"
    "AccessKeyID=AKIAEXAMPLE\n"
    "SecretKey=s3cr3t/key+X\n"
    "Bucket=---52fc4e6e684416c7c291703b24599c-photos\n"
    "CacheDirectory=/var/cache/olddisk/\n"
    "ListenPort=2700\n"
    "CacheCheckInterval=300\n"
    "AsyncOperations=0\n"
    "Encrypt=0\n"
    "ProxyServer=\n"
    "EncryptionKey=\n"
    "DecryptionKeys=k1,k2\n"
    "MaxCacheSize=2048\n"
    "MapDrive=/home/old/kelvordisk\n"
    "UseSSL=1\n"
    "RetryCount=9\n"
    "FastCopy=0\n"
    "WebAccess=1\n"
    "LogDuration=14\n"
    "ArchiveFlag=3\n"
    "ArchiveDuration=90\n"
    "MaxArchiveSize=100\n"
    "PasswordPrompt=0\n"
    "UploadResume=1\n"
    "DeltaUpdates=1\n"
    "PlusFallback=0\n"
    "EnableSync=0\n";

// Gives 0 when f throws nothing, so a call that unexpectedly succeeds shows up as a wrong code.
int CodeOf(const std::function<void()>& f) {
    const auto e = ThrownBy(f);
    return e ? e.code : 0;
}

class LegacySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Works on a copy of the current environment and replaces only the variable look-up, so
        // all other services behave as before.
        KelvorPortEnvironment environment = *GetPortEnvironment();
        const std::string home = home_.Path();
        // The lambda captures the path by value because it outlives this function. Names other
        // than HOME are reported as not set, which keeps the variables of the real machine out of
        // the tests.
        environment.getEnvironment = [home](const char* name, CStr& value) {
            if (std::string(name) != "HOME") return false;
            value = home.c_str();
            return true;
        };
        scope_ = std::make_unique<ScopedPortEnvironment>(environment);
    }
    // The key belongs to the process and not to a configuration. Left in place, it would let a
    // later test save a wrapped file where a refusal is expected.
    void TearDown() override { SettingsProtectionKey::Set(nullptr); }

    static std::string Fixture() {
        return ReadFile(KDTestEnv::SourceDir() + "/tests/configuration/data/" + kFixtureName);
    }
    // The fixture placed in the start directory under name.
    std::string PlaceFixture(const std::string& name) {
        const std::string path = TestDirectories().app.File(name);
        WriteFile(path, Fixture());
        return path;
    }

    TempDir home_;                                  // HOME of the test
    // Declared after home_ and so destroyed first: the old environment is back before the
    // directory that HOME names goes away.
    std::unique_ptr<ScopedPortEnvironment> scope_;  // installs HOME
};

TEST_F(LegacySettingsTest, TheDefaultsAreThoseOfTheOlderVersions) {
    // Must be built after SetUp has redirected HOME, because the default mapDrive is derived from
    // it in the constructor.
    const KDConfiguration c;
    EXPECT_STREQ(c.bucket.GetString(), "default");
    EXPECT_EQ(std::string(c.cacheDirectory.GetString()), TestDirectories().cache.Path() + "/cache/");
    EXPECT_EQ(std::string(c.mapDrive.GetString()), home_.Path() + "/kelvordisk");
    EXPECT_EQ(c.listenPort, 2667);
    EXPECT_EQ(c.cacheCheckInterval, 120);
    EXPECT_TRUE(c.asyncOperations);
    EXPECT_FALSE(c.encrypt);
    EXPECT_EQ(c.maxCacheSize, 1000);
    EXPECT_TRUE(c.useSSL);
    EXPECT_EQ(c.retryCount, 6);
    EXPECT_TRUE(c.fastCopy);
    EXPECT_FALSE(c.webAccess);
    EXPECT_EQ(c.logDuration, 30);
    EXPECT_EQ(c.archiveFlag, 5);
    EXPECT_EQ(c.archiveDuration, 60);
    EXPECT_EQ(c.maxArchiveSize, 5000);
    EXPECT_EQ(c.passwordPrompt, 0);
    EXPECT_FALSE(c.uploadResume);
    EXPECT_FALSE(c.deltaUpdates);
    EXPECT_TRUE(c.plusFallback);
    EXPECT_TRUE(c.enableSync);
    EXPECT_STREQ(c.archivePath.GetString(), "/~VersionArchive");
}

TEST_F(LegacySettingsTest, TheFixtureReadsAndWritesBack) {
    const std::string path = PlaceFixture("old.cfg");
    KDConfiguration c;
    c.LoadSettingsFile("old.cfg");
    EXPECT_STREQ(c.loginUsername.GetString(), "old.user@example.com");
    EXPECT_STREQ(c.loginPassword.GetString(), "login pw");
    EXPECT_STREQ(c.secretKey.GetString(), "s3cr3t/key+X");  // CR LF line end
    // In memory the bucket has no leading dashes; the three in front of it exist only in the
    // written text.
    EXPECT_STREQ(c.bucket.GetString(), "52fc4e6e684416c7c291703b24599c-photos");
    EXPECT_STREQ(c.cacheDirectory.GetString(), "/var/cache/olddisk/");
    EXPECT_EQ(c.listenPort, 2700);
    EXPECT_FALSE(c.asyncOperations);
    EXPECT_FALSE(c.encrypt) << "no encryption without a key";
    EXPECT_STREQ(c.decryptionKeys.GetString(), "k1,k2");
    EXPECT_EQ(c.retryCount, 9);
    EXPECT_TRUE(c.webAccess);
    // The ticket is read, yet kWrittenBack has no line for it, so saving drops it.
    EXPECT_STREQ(c.loginTicket.GetString(), "T-123");

    c.SaveSettingsFile("old.cfg", DisallowUserInteraction);
    // Comparing the whole text also fixes the order of the keys and the line ends, not just the
    // values.
    EXPECT_EQ(ReadFile(path), kWrittenBack);
    EXPECT_EQ(FileMode(path), 0600u);

    // A bucket written after "---" reads back unchanged.
    KDConfiguration again;
    again.LoadSettingsFile("old.cfg");
    EXPECT_STREQ(again.bucket.GetString(), c.bucket.GetString());
    again.SaveSettingsFile("old.cfg", DisallowUserInteraction);
    EXPECT_EQ(ReadFile(path), kWrittenBack);
}

TEST_F(LegacySettingsTest, OutsideTheStartDirectorySecretsAreProtectedValues) {
    KDConfiguration c;
    c.LoadSettingsFromString(CStr(Fixture().c_str()));
    // The fixture leaves the proxy empty, so a value is set here to see it protected as well.
    c.proxyServer = "proxy:3128";
    const std::string path = home_.File("elsewhere.cfg");
    c.SaveSettingsFile(path.c_str(), DisallowUserInteraction);
    const std::string text = ReadFile(path);
    // The protection used in the tests leaves the value readable after the prefix, so the lines
    // can be compared literally. An empty secret still gets the prefix, while the user name is
    // written plain.
    for (const char* line : {"LoginPassword=PROTECTED:login pw\n", "SecretKey=PROTECTED:s3cr3t/key+X\n",
                             "EncryptionKey=PROTECTED:\n", "DecryptionKeys=PROTECTED:k1,k2\n",
                             "ProxyServer=PROTECTED:proxy:3128\n", "LoginUsername=old.user@example.com\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    KDConfiguration back;
    back.LoadSettingsFile(path.c_str());
    EXPECT_STREQ(back.proxyServer.GetString(), "proxy:3128");
    EXPECT_STREQ(back.secretKey.GetString(), "s3cr3t/key+X");

    // A relative name not in the start directory lives under HOME/.kelvordisk.
    bool found = true;
    // found starts as true so that the check below proves the call resets it.
    EXPECT_EQ(std::string(KDConfiguration::GetUserConfigurationFilePath("x.cfg", found).GetString()),
              home_.Path() + "/.kelvordisk/x.cfg");
    EXPECT_FALSE(found);
}

// A key name in the middle of a line belongs to the value before it. The bucket and port therefore
// keep their defaults, and only MapDrive on its own line is taken.
TEST_F(LegacySettingsTest, KeysCountOnlyAtTheStartOfALine) {
    KDConfiguration c;
    c.LoadSettingsFromString("LoginUsername=someone Bucket=---hijack ListenPort=1\nMapDrive=/m\n");
    EXPECT_STREQ(c.loginUsername.GetString(), "someone Bucket=---hijack ListenPort=1");
    EXPECT_STREQ(c.bucket.GetString(), "default");
    EXPECT_EQ(c.listenPort, 2667);
    EXPECT_STREQ(c.mapDrive.GetString(), "/m");

    // Written as it is, this value would end its line early and add a SecretKey line that the next
    // load accepts. Saving refuses it instead.
    c.loginUsername = "two\nSecretKey=injected";
    EXPECT_EQ(CodeOf([&] { c.SaveSettingsToString(false, DisallowUserInteraction); }), xInvalidSettingsData);
}

// Text that is no number gives 0 and not the default of 6, and 12MB is read up to the first
// character that is no digit. For a bool only 1 switches it on here, so the 2 turns off UseSSL,
// which is on by default.
TEST_F(LegacySettingsTest, NumbersAndBoolsFollowTheOldParser) {
    KDConfiguration c;
    c.LoadSettingsFromString("ListenPort=70000\nRetryCount=abc\nMaxCacheSize=12MB\nUseSSL=2\nFastCopy=1\n");
    EXPECT_EQ(c.listenPort, 2667) << "a port out of range is ignored";
    EXPECT_EQ(c.retryCount, 0);
    EXPECT_EQ(c.maxCacheSize, 12);
    EXPECT_FALSE(c.useSSL);
    EXPECT_TRUE(c.fastCopy);
}

TEST_F(LegacySettingsTest, APromptedPasswordWrapsTheWholeText) {
    const std::string path = home_.File("wrapped.cfg");
    KDConfiguration c;
    c.LoadSettingsFromString(CStr(Fixture().c_str()));
    c.passwordPrompt = 1;
    // Without a protection key there is nothing to wrap the text with, and the save fails instead
    // of writing it unprotected.
    EXPECT_EQ(CodeOf([&] { c.SaveSettingsFile(path.c_str(), DisallowUserInteraction); }), xSettingsPasswordInvalid);

    SettingsProtectionKey::Set(kProtectionKey);
    // Prompt 1 gives the PROTECT-CONFIG form and prompt 4 the PROTECT-STARTUP form. Both must lead
    // back to the same settings and the same prompt value.
    for (int prompt : {1, 4}) {
        SCOPED_TRACE(prompt);
        c.passwordPrompt = prompt;
        c.SaveSettingsFile(path.c_str(), DisallowUserInteraction);
        const std::string text = ReadFile(path);
        EXPECT_EQ(text.rfind(prompt == 4 ? "PROTECT-STARTUP:" : "PROTECT-CONFIG:", 0), 0u);
        EXPECT_EQ(text.find("login pw"), std::string::npos);

        KDConfiguration back;
        // The password has to be in place before the load, since it is needed to open the text
        // that contains it.
        back.loginPassword = "login pw";  // the password typed at start-up
        back.LoadSettingsFile(path.c_str());
        EXPECT_STREQ(back.secretKey.GetString(), "s3cr3t/key+X");
        EXPECT_EQ(back.passwordPrompt, prompt);
    }
    // The loop ended with prompt 4, so the file now holds the start-up form, whose key includes
    // the login password. The right protection key alone does not open it.
    KDConfiguration wrong;
    wrong.loginPassword = "not it";
    EXPECT_EQ(CodeOf([&] { wrong.LoadSettingsFile(path.c_str()); }), xSettingsPasswordInvalid);
}

TEST_F(LegacySettingsTest, AnUnreadableFileChangesNothing) {
    KDConfiguration c;
    // An absent file raises no exception, and the object keeps the values from its constructor.
    c.LoadSettingsFile("missing.cfg");
    EXPECT_STREQ(c.bucket.GetString(), "default");
    EXPECT_EQ(c.listenPort, 2667);
}

}  // namespace
