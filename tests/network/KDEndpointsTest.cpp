// The endpoint table: defaults, the root-owned settings file, environment
// overrides, and values that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "network/KDEndpoints.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment, so tests need not change real variables. The map is
// captured by value because callers pass temporaries that are gone before the reader is used up.
// Returning false means the variable is unset, which differs from one that is set to an empty
// text.
KDEnvironmentReader Reader(const Env& env) {
    return [env](const char* name, CStr& value) {
        auto it = env.find(name);
        if (it == env.end()) return false;
        value = it->second.c_str();
        return true;
    };
}

// Gives each test its own settings file in a fresh temporary folder, so tests running side by side
// do not see each other's entries.
class EndpointFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kd-endpoint-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/endpoints.conf";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The temporary stream is closed at the end of its statement, so the text is on file before
    // the mode is set. The chmod is needed on every call: the umask affects a new file, and
    // rewriting an existing one keeps its old mode.
    void Write(const std::string& text, mode_t mode = 0644) {
        std::ofstream(path_) << text;
        chmod(path_.c_str(), mode);
    }
    // Builds a new table on each call, so a change to the file shows at once. The accepted owner
    // defaults to the current user, which lets the tests use a settings file without running as
    // root.
    CStr Built(KDEndpoint which, const Env& env = {}, unsigned owner = getuid()) {
        return KDEndpoints::Build(path_.c_str(), owner, Reader(env))->Value(which);
    }

    std::string dir_;   // temporary folder
    std::string path_;  // the settings file in it
};

TEST(KDEndpointsTest, EveryEntryHasANameAVariableAndAValidDefault) {
    // Walks the enumeration up to Count, so a newly added entry is checked without touching this
    // test.
    for (int i = 0; i < static_cast<int>(KDEndpoint::Count); ++i) {
        const auto which = static_cast<KDEndpoint>(i);
        SCOPED_TRACE(KDEndpoints::Name(which));
        const CStr variable = KDEndpoints::EnvironmentName(which);
        EXPECT_TRUE(variable.StartsWith("KD_"));
        // With no file and no environment reader the table holds the defaults alone.
        auto table = KDEndpoints::Build(nullptr, 0, nullptr);
        EXPECT_STREQ(table->Value(which).GetString(), KDEndpoints::Default(which));
    }
    // The variable names are pinned as literal text because users set them from outside. They do
    // not follow directly from the enumerators: PlusServerEU becomes PLUS_EU, and the CA file has
    // no ENDPOINT part.
    EXPECT_STREQ(KDEndpoints::EnvironmentName(KDEndpoint::OnlineCheck).GetString(), "KD_ENDPOINT_ONLINECHECK");
    EXPECT_STREQ(KDEndpoints::EnvironmentName(KDEndpoint::PlusServerEU).GetString(), "KD_ENDPOINT_PLUS_EU");
    EXPECT_STREQ(KDEndpoints::EnvironmentName(KDEndpoint::ExtraCaFile).GetString(), "KD_EXTRA_CA_FILE");
    EXPECT_STREQ(KDEndpoints::Default(KDEndpoint::S3BaseHost), "s3.amazonaws.com");
    EXPECT_STREQ(KDEndpoints::Default(KDEndpoint::ExtraCaFile), "");
}

// A port must be a plain number from 1 to 65535, so 0, 65536, "12a" and an empty port all fail.
// Paths, user names, spaces, line breaks and empty labels such as in "a..b" are refused too.
TEST(KDEndpointsTest, HostValuesAreHostNamesWithAnOptionalPort) {
    const struct {
        const char* value;
        bool valid;
    } cases[] = {
        {"localhost", true}, {"localhost:8443", true}, {"127.0.0.1:1", true}, {"a-b.example:65535", true},
        {"", false},         {"host:", false},         {"host:0", false},     {"host:65536", false},
        {"host:12a", false}, {"ho st", false},         {"host/path", false},  {"user@host", false},
        {".host", false},    {"a..b", false},          {"host:443:1", false}, {"host\r\nX: y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(IsValidEndpointHost(c.value), c.valid);
    }
}

TEST(KDEndpointsTest, EnvironmentOverridesOnlyValidValues) {
    // The rules depend on the kind of entry. The gateway value carries a path and is dropped for
    // the default, while "urn:test" and a file path are no valid hosts either but apply, because
    // their entries are not hosts.
    const Env env = {{"KD_ENDPOINT_ONLINECHECK", "localhost:4443"},
                     {"KD_ENDPOINT_GATEWAY", "evil.example/path?x="},
                     {"KD_ENDPOINT_S3_NAMESPACE", "urn:test"},
                     {"KD_EXTRA_CA_FILE", "/tmp/ca.pem"}};
    auto table = KDEndpoints::Build(nullptr, 0, Reader(env));
    EXPECT_STREQ(table->Value(KDEndpoint::OnlineCheck).GetString(), "localhost:4443");
    EXPECT_STREQ(table->Value(KDEndpoint::Gateway).GetString(), KDEndpoints::Default(KDEndpoint::Gateway));
    EXPECT_STREQ(table->Value(KDEndpoint::S3Namespace).GetString(), "urn:test");
    EXPECT_STREQ(table->Value(KDEndpoint::ExtraCaFile).GetString(), "/tmp/ca.pem");
}

TEST_F(EndpointFileTest, FileEntriesApplyAndTheEnvironmentWins) {
    // The text mixes the accepted forms: a full comment line, a trailing comment, leading spaces,
    // and an equals sign with or without spaces. The bad host and the unknown name stand before
    // the last entry, which shows that they are skipped one by one and do not end the reading.
    Write(
        "# endpoints\n"
        "onlinecheck = check.test:8443   # trailing comment\n"
        "  signing=sign.test\n"
        "webservices = bad host\n"
        "unknown = x\n"
        "extra_ca_file = /etc/kelvordisk/private-ca.pem\n");
    EXPECT_STREQ(Built(KDEndpoint::OnlineCheck).GetString(), "check.test:8443");
    EXPECT_STREQ(Built(KDEndpoint::SigningServer).GetString(), "sign.test");
    EXPECT_STREQ(Built(KDEndpoint::WebServices).GetString(), KDEndpoints::Default(KDEndpoint::WebServices));
    EXPECT_STREQ(Built(KDEndpoint::ExtraCaFile).GetString(), "/etc/kelvordisk/private-ca.pem");
    // The file still names check.test:8443 for this entry, so the result shows that the
    // environment is applied over the file.
    EXPECT_STREQ(Built(KDEndpoint::OnlineCheck, {{"KD_ENDPOINT_ONLINECHECK", "env.test"}}).GetString(), "env.test");
}

TEST_F(EndpointFileTest, AFileOthersCouldChangeIsIgnoredWhole) {
    const char* text = "onlinecheck = check.test\n";
    const CStr fallback(KDEndpoints::Default(KDEndpoint::OnlineCheck));
    // Mode 0664 adds write permission for the group, and 0646 below adds it for everyone else.
    // Either one discards the file, although its text is valid.
    Write(text, 0664);
    EXPECT_STREQ(Built(KDEndpoint::OnlineCheck).GetString(), fallback.GetString()) << "group-writable";
    Write(text, 0646);
    EXPECT_STREQ(Built(KDEndpoint::OnlineCheck).GetString(), fallback.GetString()) << "world-writable";
    Write(text, 0644);
    // The file is still owned by the current user; only the expected owner is moved by one, which
    // avoids a chown that would need root.
    EXPECT_STREQ(Built(KDEndpoint::OnlineCheck, {}, getuid() + 1).GetString(), fallback.GetString()) << "another owner";
    // The target now has mode 0644 and the right owner, so the link itself is the only reason left
    // to refuse it.
    const std::string link = dir_ + "/link.conf";
    std::filesystem::create_symlink(path_, link);
    EXPECT_STREQ(KDEndpoints::Build(link.c_str(), getuid(), nullptr)->Value(KDEndpoint::OnlineCheck).GetString(),
                 fallback.GetString())
        << "a symbolic link";
    // The control case: it proves that the entry is valid and that the fallbacks above came from
    // the checks, not from a typing error in the text.
    EXPECT_STREQ(Built(KDEndpoint::OnlineCheck).GetString(), "check.test") << "the same file, safe";
}

// Unlike the tables built above, this is the one shared by the process, so an override must be
// taken back before other tests run. ResetAll does not restore the built-in default but points the
// entry at a closed local port, so a test cannot reach the real service by accident.
TEST(KDEndpointsTest, TheProcessTableFollowsTheSeamAfterReload) {
    LoopbackEndpoints::Set(KDEndpoint::Notification, "localhost:1234");
    EXPECT_STREQ(KDEndpoints::Get(KDEndpoint::Notification).GetString(), "localhost:1234");
    LoopbackEndpoints::ResetAll();
    EXPECT_STREQ(KDEndpoints::Get(KDEndpoint::Notification).GetString(), LoopbackEndpoints::ClosedPort);
    EXPECT_TRUE(KDEndpoints::SettingsFilePath().EndsWith("/endpoints.conf"));
}

}  // namespace

namespace {

// The form is 8-4-4-4-12 hex digits in either case, joined by hyphens and without braces. The last
// group is tried with 11 and 13 digits to pin its length from both sides. Each text is also sent
// through the environment, which shows that a refused value leaves the default in place.
TEST(KDEndpointsTest, TheNotificationKeyTakesOnlyTheGuidForm) {
    EXPECT_TRUE(IsValidGuidText(KDEndpoints::Default(KDEndpoint::NotificationKey)));
    EXPECT_FALSE(KDEndpoints::IsHostEntry(KDEndpoint::NotificationKey));
    EXPECT_TRUE(KDEndpoints::IsHostEntry(KDEndpoint::Notification));
    const std::pair<const char*, bool> cases[] = {
        {"00000000-1111-2222-3333-444444444444", true},    {"ABCDEF01-abcd-EF01-2345-6789abcdef01", true},
        {"00000000-1111-2222-3333-44444444444", false},    {"00000000-1111-2222-3333-4444444444444", false},
        {"00000000_1111-2222-3333-444444444444", false},   {"0000000g-1111-2222-3333-444444444444", false},
        {"{00000000-1111-2222-3333-444444444444}", false}, {"", false},
    };
    for (const auto& [value, valid] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(IsValidGuidText(value), valid);
        auto table = KDEndpoints::Build(nullptr, 0, Reader({{"KD_ENDPOINT_NOTIFICATION_KEY", value}}));
        EXPECT_STREQ(table->Value(KDEndpoint::NotificationKey).GetString(),
                     valid ? value : KDEndpoints::Default(KDEndpoint::NotificationKey));
    }
}

}  // namespace

namespace {

// The file-share client key is a setting whose default is the key agreed with
// the service; an override that is not a GUID (an empty one included) keeps it.
TEST(KDEndpointsTest, TheFileShareKeyDefaultsToTheAgreedKey) {
    // The key is read from the table of defaults instead of being repeated here, so the test holds
    // if the default changes.
    const char* agreed = KDEndpoints::Default(KDEndpoint::FileShareClientKey);
    EXPECT_TRUE(IsValidGuidText(agreed));
    EXPECT_FALSE(KDEndpoints::IsHostEntry(KDEndpoint::FileShareClientKey));
    const std::pair<const char*, const char*> cases[] = {
        {"00000000-1111-2222-3333-444444444444", "00000000-1111-2222-3333-444444444444"},
        {"", agreed},
        {"not-a-key", agreed},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        // The reader reports the empty text as a variable that is set, so this case passes through
        // validation and not through the path for a missing variable.
        auto table = KDEndpoints::Build(nullptr, 0, Reader({{"KD_ENDPOINT_FILESHARE_CLIENT_KEY", value}}));
        EXPECT_STREQ(table->Value(KDEndpoint::FileShareClientKey).GetString(), expected);
    }
}

}  // namespace
