// The settings file: text layout, round trips, failures, backups, cleaning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "ConfigTestSupport.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KDConfiguration.h"
#include "configuration/KelvorConfigFile.h"
#include "configuration/SettingsProtectionKey.h"
#include "foundation/KDException.h"
#include "foundation/KMachineKey.h"
#include "foundation/KProtectedString.h"
#include "tests/support/KDTestParamName.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// Follows the XML settings through KelvorConfigFile: a GlobalConfig is turned into text or a file,
// loaded into a second object and compared. Around that path stand the failures, each checked by
// its exception code and often its message, then path resolution, numbered backups and the removal
// of settings a disk forbids. Files lie in the directories of TestDirectories(), which the tests
// share along with the root flag, the remembered file name and the protection key. A test that
// changes the flag or the key has to put it back.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

// A configuration with one disk, one job with one folder, a sync folder and
// secrets in encrypted items.
std::unique_ptr<GlobalConfig> SampleConfig() {
    // Each object made with new is attached to its parent and never deleted here, so the returned
    // pointer stands for the whole tree.
    auto config = std::make_unique<GlobalConfig>();
    config->loginAccount.userName.Set("user@example.com");
    // This password has a second role: the test of protected documents uses it to open a text
    // wrapped for the user.
    config->loginAccount.password.Set("login-secret");
    config->listenPort.Set(4242);
    config->proxyServer.FromPackedString("socks5://u:pw@proxy:1080");
    auto* disk = new BucketConfig();
    disk->bucketName.Set("kd2-052fc4e6e684416c07c291703b24599c-eu/Docs");
    disk->accessKey.Set("AK");
    disk->encryptionKey.Set("disk-key");
    // A mask of 0 forbids nothing, so the job and the sync folder are both permitted on this disk.
    disk->bucketDisabledFeatures.Set(0);
    auto* job = new BackupJobConfig();
    job->jobName.Set("Nightly");
    auto* folder = new BackupDirectoryConfig();
    folder->basePath.Set("/home/a/");
    job->AddBackupDirectoryConfig(folder);
    disk->AddBackupJobConfig(job);
    auto* sync = new BackupDirectoryConfig();
    sync->basePath.Set("/srv/sync/");
    disk->syncConfig.PutRear(sync);
    config->AddBucketConfig(disk);
    return config;
}

// The code of the KDException f throws (0 when none), and its message.
template <class F>
int CodeOf(F f, std::string* message = nullptr) {
    const CaughtKDException t = ThrownBy(f);
    // The message is replaced on each call, so a text from an earlier failure cannot satisfy a
    // later check.
    if (message != nullptr) *message = t.message;
    return t.code;
}

std::string DataFile(const char* name) { return TestDirectories().data.File(name); }

TEST(SettingsText, ExactLayout) {
    GlobalConfig config;
    std::string text = KelvorConfigFile::SaveConfigToBuffer(&config, DisallowUserInteraction, false, true).GetString();
    // The key and the GUID are random for each configuration, so the expected beginning is put
    // together from the object's own values. The key stands before the GlobalConfig element, not
    // inside it.
    std::string head = std::string(kDeclaration) + "\n<configuration>\n<configEncryptionKey>" +
                       config.configEncryptionKey.value.GetString() +
                       "</configEncryptionKey>\n<GlobalConfig>\n<configGUID>" + config.configGUID.value.GetString() +
                       "</configGUID>\n<proxyServer>\n<enabled>";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::string tail = "\n<subAccountFlag>0</subAccountFlag>\n</GlobalConfig>\n</configuration>";
    // Stops the test if the text is too short; the unsigned subtraction in the next check would
    // otherwise wrap and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "no line feed after the root";
    EXPECT_EQ(text.find("\n "), std::string::npos) << "no indentation";
    EXPECT_EQ(text.find("modified"), std::string::npos);
    EXPECT_EQ(text.find("/>"), std::string::npos) << "never self-closing";

    // Assigns the value directly instead of calling Set. An empty key must leave out the whole
    // element, not write an empty one.
    config.configEncryptionKey.value = "";
    std::string keyless =
        KelvorConfigFile::SaveConfigToBuffer(&config, DisallowUserInteraction, false, true).GetString();
    EXPECT_EQ(keyless.find("configEncryptionKey"), std::string::npos);
}

// Neither secret may appear in the text, yet both must come back after loading. The key that
// decrypts them travels in the same document, so the receiving configuration needs no preparation.
TEST(SettingsText, KeyAndSecretsTravelEncrypted) {
    std::unique_ptr<GlobalConfig> config = SampleConfig();
    std::string text =
        KelvorConfigFile::SaveConfigToBuffer(config.get(), DisallowUserInteraction, false, true).GetString();
    EXPECT_EQ(text.find("login-secret"), std::string::npos);
    EXPECT_EQ(text.find("disk-key"), std::string::npos);
    EXPECT_NE(text.find("<password modified=\"1\">ENCRYPTED:"), std::string::npos);

    CStr copy(text.c_str());
    GlobalConfig loaded;
    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromBuffer(copy, &loaded, "", true, 0));
    EXPECT_EQ(std::string(loaded.loginAccount.password.value), "login-secret");
    EXPECT_EQ(std::string(loaded.buckets.GetFirst()->encryptionKey.value), "disk-key");
    EXPECT_TRUE(loaded.loginAccount.password.Modified()) << "modified flags come back";
    EXPECT_EQ(loaded.buckets.GetFirst()->bucketID.value, config->buckets.GetFirst()->bucketID.value)
        << "management texts keep disk ids";
}

TEST(SettingsFile, SaveThenLoadGivesTheSameConfiguration) {
    std::unique_ptr<GlobalConfig> config = SampleConfig();
    KelvorConfigFile::SaveConfigToFile("roundtrip.xml", config.get(), DisallowUserInteraction);
    std::string path = DataFile("roundtrip.xml");
    // The short name is resolved to the data directory, and the full path is what gets remembered.
    EXPECT_EQ(std::string(KelvorConfigFile::GetLastConfigFileName()), path);
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_TRUE(KelvorConfigFile::Exists("roundtrip.xml"));

    // The caller owns the returned configuration, hence the unique_ptr.
    std::unique_ptr<GlobalConfig> loaded(KelvorConfigFile::LoadGlobalConfigFromFile(nullptr, false, "roundtrip.xml"));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::string(loaded->configEncryptionKey.value), std::string(config->configEncryptionKey.value));
    EXPECT_EQ(std::string(loaded->configGUID.value), std::string(config->configGUID.value));
    EXPECT_EQ(loaded->listenPort.value, 4242);
    EXPECT_EQ(std::string(loaded->proxyServer.GetPackedString()), "socks5://u:pw@proxy:1080");
    EXPECT_EQ(std::string(loaded->loginAccount.password.value), "login-secret");

    BucketConfig* disk = loaded->buckets.GetFirst();
    BucketConfig* original = config->buckets.GetFirst();
    // Only the direction is checked because other tests draw from the same counter. Jobs and
    // backup folders are numbered afresh too, as the next checks show.
    EXPECT_GT(disk->bucketID.value, original->bucketID.value) << "a file load numbers afresh";
    BackupJobConfig* job = disk->backupJobs.GetFirst();
    EXPECT_GT(job->backupJobID.value, original->backupJobs.GetFirst()->backupJobID.value);
    EXPECT_GT(job->backupDirectories.GetFirst()->backupDirectoryID.value,
              original->backupJobs.GetFirst()->backupDirectories.GetFirst()->backupDirectoryID.value);
    EXPECT_EQ(std::string(job->jobName.value), "Nightly");
    EXPECT_EQ(std::string(disk->syncConfig.GetFirst()->basePath.value), "/srv/sync/");
    // Owner pointers are not part of the text, so loading has to set them again at each level.
    EXPECT_EQ(disk->owner, loaded.get());
    EXPECT_EQ(job->owner, disk);
}

// The name of the root element does not matter, and the names below it are matched without regard
// to case. A document without a GlobalConfig element still counts as loaded and leaves the target
// as it was.
TEST(SettingsFile, ForeignRootAndEmptyConfigurationLoad) {
    GlobalConfig target;
    CStr foreign = CStr(
        "<settings><CONFIGENCRYPTIONKEY>k</CONFIGENCRYPTIONKEY>"
        "<globalconfig><listenPort>1</listenPort></globalconfig></settings>");
    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromBuffer(foreign, &target, nullptr, false, 1));
    EXPECT_EQ(std::string(target.configEncryptionKey.value), "k");
    EXPECT_EQ(target.listenPort.value, 1);

    GlobalConfig fresh;
    // Remembered before the load because the generated key cannot be known in advance.
    CStr keyBefore = fresh.configEncryptionKey.value;
    CStr empty = CStr(kDeclaration) + "<configuration></configuration>";
    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromBuffer(empty, &fresh, nullptr, false, 1));
    EXPECT_EQ(std::string(fresh.configEncryptionKey.value), std::string(keyBefore));
    EXPECT_EQ(fresh.listenPort.value, 2667);
}

TEST(SettingsFile, MissingFileIsNotAnError) {
    GlobalConfig config;
    EXPECT_FALSE(KelvorConfigFile::LoadConfigFromFile("absent.xml", &config, nullptr, false));
    EXPECT_EQ(KelvorConfigFile::LoadGlobalConfigFromFile(nullptr, false, "absent.xml"), nullptr);
    // The path is remembered even though no file was found there.
    EXPECT_EQ(std::string(KelvorConfigFile::GetLastConfigFileName()), DataFile("absent.xml"));
    EXPECT_FALSE(KelvorConfigFile::Exists("absent.xml"));
}

struct BadFileCase {
    const char* what;
    // Holds a std::string and not a pointer because some contents are built by functions, and
    // because the length stays with the text.
    std::string content;
    int code;
};

// The test library finds this function by argument-dependent look-up when it prints a parameter.
// Only the short label appears, not a content that can run to 700,000 characters.
void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.what; }

class BadSettingsFile : public ::testing::TestWithParam<BadFileCase> {};

// Both ways of loading must report the same code: the one that fills an existing object and the
// one that creates a new one.
TEST_P(BadSettingsFile, IsRefusedWithItsCode) {
    WriteFile(DataFile("bad.xml"), GetParam().content);
    GlobalConfig config;
    // A value unlike the default of 2667, so both a partial load and a reset to defaults would be
    // noticed.
    config.listenPort.Set(99);
    EXPECT_EQ(CodeOf([&] { KelvorConfigFile::LoadConfigFromFile("bad.xml", &config, nullptr, false); }),
              GetParam().code);
    EXPECT_EQ(config.listenPort.value, 99) << "nothing was loaded";
    // The delete releases the result should the load succeed against expectation; on a null
    // pointer it does nothing.
    EXPECT_EQ(CodeOf([&] { delete KelvorConfigFile::LoadGlobalConfigFromFile(nullptr, false, "bad.xml"); }),
              GetParam().code);
}

// Each level takes three characters to open and four to close, so a depth of 100000 makes 700,000
// characters. The text is well formed, and only its depth is the reason for refusal.
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

// Each entity repeats the one before it ten times. The first stands for 10 copies of a
// three-letter word and the ninth for 10 to the power of 9, about three billion characters from a
// very short text.
std::string BillionLaughs() {
    std::string text = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    text += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    for (int i = 2; i <= 9; ++i) {
        std::string prev = "&lol" + std::to_string(i - 1) + ";";
        std::string body;
        for (int k = 0; k < 10; ++k) body += prev;
        text += "<!ENTITY lol" + std::to_string(i) + " \"" + body + "\">";
    }
    // The reference inside computerName is what would start the expansion.
    text +=
        "]><configuration><GlobalConfig><computerName>&lol9;</computerName></GlobalConfig>"
        "</configuration>";
    return text;
}

// Code 30 covers texts that cannot be accepted as XML, and 76 covers protected forms that cannot
// be opened. The last case has a userKey made with a foreign key and an empty machineKey, so
// neither way leads to the data.
INSTANTIATE_TEST_SUITE_P(
    Files, BadSettingsFile,
    ::testing::Values(BadFileCase{"empty", "", 30},
                      BadFileCase{"truncated", "<configuration><GlobalConfig><listenPort>1</listen", 30},
                      BadFileCase{"not xml", "listenPort=1\n", 30},
                      BadFileCase{"invalid utf8",
                                  std::string(kDeclaration) + "<c><GlobalConfig><computerName>\xff\xfe"
                                                              "</computerName></GlobalConfig></c>",
                                  30},
                      BadFileCase{"billion laughs", BillionLaughs(), 30},
                      BadFileCase{"deep nesting", Nested(100000), 30},
                      BadFileCase{"key-wrapped without a key", "PROTECT-CONFIG:abc", 76},
                      BadFileCase{"protected document with foreign keys",
                                  "<protectedConfig><userKey>" + std::string(EncryptString("d", "x").GetString()) +
                                      "</userKey><machineKey></machineKey><configData>z</configData></protectedConfig>",
                                  76}),
    ([](const auto& info) { return KDTestParamName(info.param.what, info.index); }));

// A directory stands in the place of the file because permission bits would not keep root from
// reading it.
TEST(SettingsFile, UnreadableFileIsCode31WithThePath) {
    std::string path = DataFile("unreadable.xml");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // exists, opens, but cannot be read (even by root)
    GlobalConfig config;
    std::string message;
    EXPECT_EQ(
        CodeOf([&] { KelvorConfigFile::LoadConfigFromFile("unreadable.xml", &config, nullptr, false); }, &message),
        xSettingsDataPermissions);
    EXPECT_EQ(message, path);
    // Needed for a repeated run in the same directory, where mkdir would fail on the leftover and
    // end the test.
    rmdir(path.c_str());
}

TEST(ProtectedForms, KeyWrappedTextNeedsTheConfiguredKey) {
    const char* key = "0123456789abcdef0123456789abcdef";
    CStr plain = CStr(kDeclaration) +
                 "<configuration><GlobalConfig><listenPort>5</listenPort>"
                 "</GlobalConfig></configuration>";
    CStr wrapped = CStr("PROTECT-CONFIG:") + EncryptString(plain, key);
    // The start-up form is encrypted with the configured key followed directly by the password.
    // The other form uses the configured key alone.
    CStr startup = CStr("PROTECT-STARTUP:") + EncryptString(plain, (std::string(key) + "pw").c_str());

    GlobalConfig config;
    CStr text = wrapped;
    EXPECT_EQ(CodeOf([&] { KelvorConfigFile::LoadConfigFromBuffer(text, &config, nullptr, false, 1); }),
              xSettingsPasswordInvalid)
        << "no key is built in";

    SettingsProtectionKey::Set(key);
    // The text is set again before each load, so each attempt begins with the full wrapped form
    // whatever the call before left in the variable.
    text = wrapped;
    EXPECT_TRUE(KelvorConfigFile::LoadConfigFromBuffer(text, &config, nullptr, false, 1));
    EXPECT_EQ(config.listenPort.value, 5);
    text = startup;
    EXPECT_TRUE(KelvorConfigFile::LoadConfigFromBuffer(text, &config, "pw", false, 1));
    text = startup;
    EXPECT_EQ(CodeOf([&] { KelvorConfigFile::LoadConfigFromBuffer(text, &config, "wrong", false, 1); }),
              xSettingsPasswordInvalid);
    // The key is shared by the process, and the table of bad files has a case that expects none to
    // be set.
    SettingsProtectionKey::Set(nullptr);

    // Upper-case digits are refused, although the same key in lower case was accepted above.
    EXPECT_EQ(CodeOf([] { SettingsProtectionKey::Set("0123456789ABCDEF0123456789ABCDEF"); }), xInvalidSettingsData);
}

TEST(ProtectedForms, DocumentUnderTheMachineKeyOpensOnThisMachine) {
    std::unique_ptr<GlobalConfig> config = SampleConfig();
    // With flag 4 the document is wrapped for the machine: userKey stays empty and the load needs
    // no password.
    config->securityFlags.Set(4);
    CStr text = KelvorConfigFile::SaveConfigToBuffer(config.get(), DisallowUserInteraction, false, true);
    ASSERT_TRUE(text.Contains("<protectedConfig>"));
    EXPECT_TRUE(text.Contains("<userKey></userKey>"));
    GlobalConfig loaded;
    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromBuffer(text, &loaded, nullptr, false, 1));
    EXPECT_EQ(loaded.listenPort.value, 4242);

    // With flag 2 the login password of the configuration opens the document, so the load must be
    // given the one from SampleConfig.
    config->securityFlags.Set(2);
    text = KelvorConfigFile::SaveConfigToBuffer(config.get(), DisallowUserInteraction, false, true);
    GlobalConfig byUser;
    CStr copy = text;
    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromBuffer(copy, &byUser, "login-secret", false, 1));
    EXPECT_EQ(byUser.listenPort.value, 4242);
    std::string message;
    copy = text;
    EXPECT_EQ(CodeOf([&] { KelvorConfigFile::LoadConfigFromBuffer(copy, &byUser, "nope", false, 1); }, &message),
              xSettingsPasswordInvalid);
    EXPECT_EQ(message, "Bad user or machine key");

    // The document has two layers: an outer key opens the data key, and the data key opens the
    // settings. Here the first step succeeds with the machine key and the second fails on AAAA,
    // which gives a different message from the wrong password above.
    CStr badData = CStr("<protectedConfig><userKey></userKey><machineKey>") +
                   EncryptString("datakey", GetMachineKey()) +
                   "</machineKey><configData>AAAA</configData></protectedConfig>";
    EXPECT_EQ(CodeOf([&] { KelvorConfigFile::LoadConfigFromBuffer(badData, &byUser, nullptr, false, 1); }, &message),
              xSettingsPasswordInvalid);
    EXPECT_EQ(message, "Bad settings decryption key");

    // The flag is still 2 here, so the last argument alone prevents the wrapping.
    CStr notWrapped = KelvorConfigFile::SaveConfigToBuffer(config.get(), DisallowUserInteraction, false, false);
    EXPECT_FALSE(notWrapped.Contains("protectedConfig")) << "wrapping only when allowed";
}

TEST(SettingsFile, SaveIntoAMissingDirectoryIsCode15) {
    GlobalConfig config;
    std::string path = TestDirectories().data.File("no/such/dir/s.xml");
    std::string message;
    EXPECT_EQ(
        CodeOf([&] { KelvorConfigFile::SaveConfigToFile(path.c_str(), &config, DisallowUserInteraction); }, &message),
        xFileOpenFailed);
    // Only the beginning is compared, up to the opening bracket, since the rest is the reason for
    // the failure. Using rfind with position 0 makes this a test for a prefix.
    EXPECT_EQ(message.rfind("Unable to open settings file: " + path + " (", 0), 0u) << message;
}

TEST(SettingsFile, NullRememberedPathIsAnAssertion) {
    std::string message;
    EXPECT_EQ(CodeOf([] { KelvorConfigFile::SetLastConfigFileName(nullptr); }, &message), xAssertFailed);
    // The message is the text of the condition that failed.
    EXPECT_EQ(message, "fileName != NULL");
}

TEST(SettingsFile, OverlongPathIsRefusedNotCut) {
    // Tried once as a relative name, which still gains a directory, and once as an absolute path.
    // A shortened path would silently name a different file, so both calls must throw.
    std::string name(1100, 'n');
    GlobalConfig config;
    EXPECT_EQ(CodeOf([&] { KelvorConfigFile::SaveConfigToFile(name.c_str(), &config, DisallowUserInteraction); }),
              xInvalidPath);
    EXPECT_EQ(CodeOf([&] { KelvorConfigFile::LoadConfigFromFile(("/" + name).c_str(), &config, nullptr, false); }),
              xInvalidPath);
}

class PathResolution : public ::testing::Test {
protected:
    // Runs after a failed check as well, so the root flag never leaks into the next test.
    void TearDown() override { TestDirectories().root = false; }

    std::string Resolve(const char* name, bool& found) {
        // The result is written into the caller's buffer, which must have the size KDConfiguration
        // defines.
        char out[KDConfiguration::kPathBufferSize];
        KDConfiguration::GetConfigurationFilePath(out, name, found);
        return out;
    }
};

TEST_F(PathResolution, StartDirectoryOnlyForOtherUsers) {
    WriteFile(TestDirectories().app.File("local.xml"), "x");
    bool found = false;
    EXPECT_EQ(Resolve("local.xml", found), TestDirectories().app.File("local.xml"));
    EXPECT_TRUE(found);
    // With no match in the start directory the name resolves to the data directory and found is
    // false. The path is still usable for creating the file.
    EXPECT_EQ(Resolve("other.xml", found), DataFile("other.xml"));
    EXPECT_FALSE(found);
    EXPECT_EQ(Resolve("/abs/s.xml", found), "/abs/s.xml");

    TestDirectories().root = true;
    EXPECT_EQ(Resolve("local.xml", found), DataFile("local.xml"))
        << "a file in root's start directory must not replace its settings";
    EXPECT_FALSE(found);
    // A parent step is refused wherever it stands in the path, even after a leading folder. The
    // last name below merely begins with two dots and is no such step, so it passes.
    EXPECT_EQ(CodeOf([&] { Resolve("../escape.xml", found); }), xInvalidPath);
    EXPECT_EQ(CodeOf([&] { Resolve("a/../../escape.xml", found); }), xInvalidPath);
    EXPECT_EQ(Resolve("sub/..x.xml", found), DataFile("sub/..x.xml"));
}

// Numbers 0 and 2 are taken, so the first backup becomes 1 and the next one 3. Existing backups
// are not overwritten.
TEST(Backups, FillTheFirstGapAndKeepTheContent) {
    const std::string base = DataFile("s.xml");
    WriteFile(base, "current settings");
    WriteFile(base + "-backup-0", "zero");
    WriteFile(base + "-backup-2", "two");
    KelvorConfigFile::BackupConfigFile("s.xml");
    EXPECT_EQ(ReadFile(base + "-backup-1"), "current settings");
    EXPECT_EQ(FileMode(base + "-backup-1"), 0600u);
    EXPECT_EQ(ReadFile(base + "-backup-0"), "zero");
    KelvorConfigFile::BackupConfigFile("s.xml");
    EXPECT_EQ(ReadFile(base + "-backup-3"), "current settings");

    // With no settings file there is nothing to copy: no exception is thrown and no empty backup
    // appears.
    KelvorConfigFile::BackupConfigFile("none.xml");
    EXPECT_FALSE(PathExists(DataFile("none.xml-backup-0")));
}

TEST(Backups, FailureIsCode175) {
    // Written before the failing calls are installed, so the fault can only hit the creation of
    // the backup.
    WriteFile(DataFile("b.xml"), "settings");
    FaultInjectingFileSystem calls;
    calls.FailNth(FileCall::kCreate, 1, ENOSPC, FaultInjectingFileSystem::kAlways);
    ScopedFileSystemCalls scope(calls);
    std::string message;
    EXPECT_EQ(CodeOf([] { KelvorConfigFile::BackupConfigFile("b.xml"); }, &message), xConfigBackupFailed);
    EXPECT_EQ(message, "Unable to backup configuration file");
    // A failed attempt must not leave a file behind that could be taken for a backup.
    EXPECT_FALSE(PathExists(DataFile("b.xml-backup-0")));
}

// Builds a disk with everything the cleaning can remove: two kinds of drive mapping, a sync
// folder, and three jobs of which two are file by file and one is block. The caller's mask then
// decides what remains.
BucketConfig* DiskWith(GlobalConfig& config, const char* bucketName, int disabled) {
    auto* disk = new BucketConfig();
    disk->bucketName.Set(bucketName);
    disk->accountType.Set(atSharedS3);
    disk->bucketDisabledFeatures.Set(disabled);
    disk->networkDrive.Set(PlatformVersionLinux, "/mnt/x");
    disk->networkDrive.Set(PlatformVersionDriveLetter, "X:");
    disk->syncConfig.PutRear(new BackupDirectoryConfig());
    for (BackupJobType type : {bjtFileByFile, bjtBlock, bjtFileByFile}) {
        auto* job = new BackupJobConfig();
        job->backupJobType.Set(type);
        disk->AddBackupJobConfig(job);
    }
    config.AddBucketConfig(disk);
    return disk;
}

constexpr const char* kAdvanced = "kd2-052fc4e6e684416c07c291703b24599c-us/a";

TEST(Cleaning, ForbiddenSettingsAreRemoved) {
    GlobalConfig config;
    // The value 6 combines the flags 2 and 4, which wrap the document for the user and for the
    // machine. Cleaning must clear both.
    config.securityFlags.Set(6);
    // The masks differ in bit 8, which forbids backups: -9 sets every other bit, 0 sets none, and
    // 8 sets only that one. The first disk therefore keeps its block job but loses its file by
    // file jobs, drives and sync folder, and the third loses all of its jobs but keeps its drive.
    BucketConfig* blockOnly = DiskWith(config, kAdvanced, -9);
    BucketConfig* open = DiskWith(config, kAdvanced, 0);
    BucketConfig* noBackups = DiskWith(config, "plain-bucket", 8);
    KelvorConfigFile::CleanConfigurationOptions(&config);

    EXPECT_EQ(config.securityFlags.value, 0);
    EXPECT_TRUE(config.securityFlags.Modified()) << "written directly: the flag stays";
    EXPECT_TRUE(config.enableSync.value) << "one disk allows sync folders";

    EXPECT_TRUE(blockOnly->networkDrive.Get(PlatformVersionLinux).IsEmpty());
    EXPECT_TRUE(blockOnly->networkDrive.Get(PlatformVersionDriveLetter).IsEmpty());
    EXPECT_EQ(blockOnly->syncConfig.Count(), 0);
    EXPECT_EQ(blockOnly->GetBackupJobCountByType(bjtFileByFile), 0);
    EXPECT_EQ(blockOnly->GetBackupJobCountByType(bjtBlock), 1);
    // Removing jobs marks the list as changed.
    EXPECT_TRUE(blockOnly->backupJobs.Modified());

    EXPECT_EQ(std::string(open->networkDrive.Get(PlatformVersionLinux)), "/mnt/x");
    EXPECT_EQ(open->syncConfig.Count(), 1);
    EXPECT_EQ(open->backupJobs.Count(), 3);

    EXPECT_EQ(noBackups->syncConfig.Count(), 0) << "compatible disks never sync";
    EXPECT_EQ(noBackups->backupJobs.Count(), 0);
    EXPECT_EQ(std::string(noBackups->networkDrive.Get(PlatformVersionLinux)), "/mnt/x");
}

TEST(Cleaning, SyncOffWhenNoDiskAllowsItKeptWithoutDisks) {
    // Without disks nothing forbids sync folders, so the setting keeps its default.
    GlobalConfig none;
    KelvorConfigFile::CleanConfigurationOptions(&none);
    EXPECT_TRUE(none.enableSync.value);

    GlobalConfig config;
    DiskWith(config, kAdvanced, -9);
    KelvorConfigFile::CleanConfigurationOptions(&config);
    EXPECT_FALSE(config.enableSync.value);
    // The value is switched off without a change mark, so the element is written without the
    // attribute. The emptied sync list does carry the mark and is written as an empty pair of
    // tags.
    EXPECT_FALSE(config.enableSync.Modified());
    std::string text = KelvorConfigFile::SaveConfigToBuffer(&config, DisallowUserInteraction, false, true).GetString();
    EXPECT_NE(text.find("<enableSync>0</enableSync>"), std::string::npos);
    EXPECT_NE(text.find("<syncConfig modified=\"1\"></syncConfig>"), std::string::npos);
}

}  // namespace
