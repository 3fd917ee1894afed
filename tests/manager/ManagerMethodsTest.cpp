// The "mgr." methods on the real disk manager through the dispatcher: hidden
// secrets round trip through the manager's own settings, the local-machine
// methods with hostile paths, the desktop-only methods, backup requests
// without a running disk, the settings backup, and the operations that take
// no manager lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLEscape.h"
#include "manager/ManagerSecrets.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/SecretWatch.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRValue.h"
#include "xmlrpc/KXRValueArray.h"

namespace {

using namespace std::chrono_literals;

// Each test sends a complete XML-RPC request through the dispatcher and decodes the reply, so
// argument parsing, method lookup and result encoding run together with the manager. The
// constructor registers the manager under a numeric handle, Call puts that handle first in the
// parameter list, and the small helpers build the further parameters as XML text. Tests that need
// settings hand a configuration straight to the manager, then look at the outcome by remote call,
// by direct call or on disk. Members are destroyed in reverse order, so the dispatcher goes before
// the manager it refers to, and the manager before its sink and the temporary folders.
class ManagerMethods : public ::testing::Test {
protected:
    ManagerMethods() {
        // The empty login hook is in place before the manager is registered, so no dispatched call
        // can run without it.
        manager_->fakeLogin = [](bool) {};
        handle_ = dispatcher_.RegisterCallable(manager_.get());
    }
    // The destructor body runs before any member is destroyed, so the dispatcher and the manager
    // both still exist when the registration is taken back.
    ~ManagerMethods() override { dispatcher_.UnregisterCallable(manager_.get(), false); }

    // The call's response, or the KDException it failed with.
    std::shared_ptr<KXRMethodResponse> Call(const std::string& method, const std::string& params = "") {
        // The method name and params are inserted unescaped, so params must already be well-formed
        // param elements. This also lets a test send raw character references that Str would
        // escape.
        const std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
                                 "</methodName><params><param name=\"objectHandle\"><value><int>" +
                                 std::to_string(handle_) + "</int></value></param>" + params + "</params></methodCall>";
        auto response = std::make_shared<KXRMethodResponse>();
        response->Deserialize(dispatcher_.HandleRequest(nullptr, text.c_str()));
        return response;
    }
    // Encoding the text keeps markup inside a value from becoming part of the request. The
    // settings round trip depends on it, because there a whole XML document travels as one string.
    static std::string Str(const char* name, const std::string& text) {
        return std::string("<param name=\"") + name + "\"><value><string>" + XMLEncode(text.c_str()).GetString() +
               "</string></value></param>";
    }
    static std::string Int(const char* name, int value) {
        return std::string("<param name=\"") + name + "\"><value><int>" + std::to_string(value) +
               "</int></value></param>";
    }
    static std::string Bool(const char* name, bool value) {
        return std::string("<param name=\"") + name + "\"><value><boolean>" + (value ? "1" : "0") +
               "</boolean></value></param>";
    }

    // Declared first so that the folders are set up before the manager is constructed and outlive
    // it.
    TempSystemFolders folders_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    RecordingSink sink_;
    // The manager receives the address of sink_, so sink_ and clock_ must stay declared above it.
    std::unique_ptr<RecordingDiskManager> manager_ = std::make_unique<RecordingDiskManager>(&sink_, clock_);
    KXRDispatcher dispatcher_{clock_};
    int handle_ = 0;
};

TEST_F(ManagerMethods, TheActiveSettingsComeBackThroughSetConfigWithEverySecretAndNoneShown) {
    std::unique_ptr<GlobalConfig> config = ConfigWithDisks(1);
    config->loginTicket.value = "ticket-of-the-account";
    config->proxyServer.password.value = "proxy-secret";
    BucketConfig* disk = config->buckets.GetFirst();
    disk->encryptionKey.value = "disk-key";
    // The ID and the key are copied now because the move below leaves config empty and hands the
    // disk object over to the manager.
    const int bucketID = disk->bucketID.value;
    const CStr key = config->configEncryptionKey.value;
    manager_->SetConfig(std::move(config));

    // The watch starts before the first dispatched call, so reading the settings and writing them
    // back both fall within it.
    SecretWatch watch;
    const std::string text = Call("mgr.GetActiveConfiguration")->GetStringParam("return").GetString();
    // The login password in the first entry is not assigned in this test; it comes with
    // ConfigWithDisks.
    const std::vector<std::string> secrets = {"s3cret pass/+", "ticket-of-the-account", "proxy-secret", "disk-key",
                                              key.GetString()};
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The missing secrets alone would also fit an answer that dropped those fields; the
    // placeholder shows that at least one was replaced instead.
    EXPECT_NE(text.find(ManagerSecrets::Placeholder), std::string::npos);

    // The text goes back with placeholders in it, so the real values checked below can only come
    // from the settings the manager already holds.
    Call("mgr.SetConfig", Str("configuration", text));
    std::unique_ptr<GlobalConfig> after = manager_->GetActiveConfiguration();
    EXPECT_EQ(after->loginAccount.password.value, "s3cret pass/+");
    EXPECT_EQ(after->loginTicket.value, "ticket-of-the-account");
    EXPECT_EQ(after->proxyServer.password.value, "proxy-secret");
    ASSERT_NE(after->GetBucketConfigByID(bucketID), nullptr);
    EXPECT_EQ(after->GetBucketConfigByID(bucketID)->encryptionKey.value, "disk-key");
    watch.ExpectNone(secrets);
    // Nothing of this touches the settings file.
    EXPECT_FALSE(std::filesystem::exists(folders_.DataDir() + KelvorConfigFile::kDefaultFileName));
}

TEST_F(ManagerMethods, LocalPathsThatCannotBeUsedGetPlainAnswers) {
    // On Linux this breaks two limits at once: a path may have 4096 bytes and a single name
    // usually 255.
    const std::string longPath = "/" + std::string(5000, 'a');
    std::unique_ptr<KXRValue> list =
        Call("mgr.GetLocalDirectoryListing", Str("path", longPath) + Bool("includeFiles", true))
            ->GetValueParam("return");
    // The type must be settled before GetArray is used. An unusable path yields an empty array,
    // not a null value or a fault.
    ASSERT_EQ(list->GetType(), xrvArray);
    EXPECT_EQ(list->GetArray()->Count(), 0);
    EXPECT_FALSE(Call("mgr.CreateLocalDirectory", Str("path", longPath))->GetBoolParam("return"));
    EXPECT_FALSE(Call("mgr.DirectoryExistsUTF8", Str("path", longPath))->GetBoolParam("return"));
    EXPECT_FALSE(Call("mgr.IsDirectoryWriteableUTF8", Str("path", longPath))->GetBoolParam("return"));
    EXPECT_FALSE(Call("mgr.IsDirectoryWriteableUTF8", Str("path", ""))->GetBoolParam("return"));
    // The same empty path that was just reported as not writeable counts as an existing directory,
    // so neither answer can be derived from the other.
    EXPECT_TRUE(Call("mgr.DirectoryExistsUTF8", Str("path", ""))->GetBoolParam("return"));
    // XML cannot carry a NUL: the parser reads it as U+FFFD, so the path is
    // never cut short at it.
    KDTestTempDir dir;
    // The parameter is written by hand because Str would encode the ampersand and send the
    // reference as plain text.
    EXPECT_TRUE(Call("mgr.CreateLocalDirectory",
                     "<param name=\"path\"><value><string>" + dir.File("a") + "&#0;b</string></value></param>")
                    ->GetBoolParam("return"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("a")));
    // The three escaped bytes are U+FFFD in UTF-8. The literal is split because b is a hex digit
    // and would otherwise be read as part of the last escape.
    EXPECT_TRUE(
        std::filesystem::is_directory(dir.File("a\xEF\xBF\xBD"
                                               "b")));
}

TEST_F(ManagerMethods, ALocalListingReachesTheFrontEnd) {
    KDTestTempDir dir;
    std::filesystem::create_directory(dir.File("sub"));
    std::filesystem::create_directory(dir.File("made"));
    // True means that the call created the directory; one that already exists gives false.
    EXPECT_FALSE(Call("mgr.CreateLocalDirectory", Str("path", dir.File("made")))->GetBoolParam("return"));
    EXPECT_TRUE(Call("mgr.CreateLocalDirectory", Str("path", dir.File("new")))->GetBoolParam("return"));
    std::unique_ptr<KXRValue> list =
        Call("mgr.GetLocalDirectoryListing", Str("path", dir.Path()) + Bool("includeFiles", false))
            ->GetValueParam("return");
    ASSERT_EQ(list->GetType(), xrvArray);
    // The three entries are sub, made and new. The refused second creation of made adds nothing.
    EXPECT_EQ(list->GetArray()->Count(), 3);
}

TEST_F(ManagerMethods, TheDesktopOnlyMethodsFailWith88) {
    const struct {
        const char* method;
        std::string params;
    } cases[] = {
        {"mgr.NetAddConnection", Str("path", "//s/x") + Str("username", "u") + Str("password", "p")},
        {"mgr.NetCancelConnection", Str("path", "//s/x")},
        {"mgr.ImpersonateNetworkUser", Str("username", "u") + Str("password", "p")},
        {"mgr.kMMgrRevertNetworkUserToSelf", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Call rethrows the failure carried in the reply, and ThrownBy catches it so that its code
        // can be compared.
        EXPECT_EQ(ThrownBy([&] { Call(c.method, c.params); }).code, xNotSupported);
    }
    // Asking for drives is no failure here, unlike the methods above: it answers with zero.
    EXPECT_EQ(Call("mgr.GetAvailableDrives")->GetIntParam("return"), 0);
}

TEST_F(ManagerMethods, BackupRequestsWithoutARunningDiskAnswerNeutrallyWhateverTheBucketId) {
    // Starting work needs a configuration; the vault list does not.
    EXPECT_EQ(ThrownBy([&] { Call("mgr.StartBackupOptimization", Int("bucketID", 1)); }).code, xAssertFailed);
    EXPECT_STREQ(Call("mgr.GetBackupVaultList", Int("bucketID", 1))->GetStringParam("return").GetString(),
                 "<backupVaultList></backupVaultList>");
    // With a configuration set but no disk running, the request that threw above now answers
    // false.
    manager_->SetConfig(ConfigWithDisks(1));
    // Zero and a negative id must take the same path as an ordinary positive one, without a range
    // error.
    for (int bucketID : {0, -1, 7}) {
        SCOPED_TRACE(bucketID);
        EXPECT_FALSE(Call("mgr.StartBackupOptimization", Int("bucketID", bucketID))->GetBoolParam("return"));
        EXPECT_STREQ(Call("mgr.GetBackupVaultList", Int("bucketID", bucketID))->GetStringParam("return").GetString(),
                     "<backupVaultList></backupVaultList>");
    }
}

TEST_F(ManagerMethods, MethodsAlreadyBuiltAnswerForAnyBucketId) {
    manager_->SetConfig(ConfigWithDisks(1));
    for (int bucketID : {0, -1, 7}) {
        std::unique_ptr<KXRValue> report =
            Call("mgr.GetActiveOperationReport", Int("bucketID", bucketID))->GetValueParam("return");
        // The report stays a struct even when there is no running disk to describe, so a caller
        // can read it without checking for null.
        EXPECT_EQ(report->GetType(), xrvStruct);
        // This result is not inspected; the check is that the reply carries no fault, which Call
        // would throw.
        EXPECT_NO_THROW(Call("mgr.RemapDrive", Int("bucketID", bucketID)));
        EXPECT_NO_THROW(Call("mgr.RestartKeyManagerForBucketByID", Int("bucketID", bucketID)));
        EXPECT_STREQ(
            Call("mgr.GetWebAccessURLByBucketID", Int("bucketID", bucketID))->GetStringParam("return").GetString(), "");
    }
    EXPECT_EQ(Call("mgr.GetManagerState")->GetIntParam("return"), static_cast<int>(msConfigured));
    EXPECT_EQ(Call("mgr.GetPlatform")->GetIntParam("return"), KelvorDiskManager::PlatformLinux);
    EXPECT_TRUE(Call("mgr.IsConfigured")->GetBoolParam("return"));
}

TEST_F(ManagerMethods, ASingleOnlineCheckThroughAClosedProxyAnswersFalseWithItsFailure) {
    // The proxy is a loopback address, so the check fails without any traffic leaving the machine.
    std::shared_ptr<KXRMethodResponse> answer =
        Call("mgr.RunSingleOnlineCheck", Str("configuration", "http://127.0.0.1:9"));
    EXPECT_FALSE(answer->GetBoolParam("return"));
    EXPECT_FALSE(answer->GetStringParam("lastException").IsEmpty());
    // The manager keeps the failure after the check returns, so a later, separate call can still
    // fetch it.
    EXPECT_FALSE(Call("mgr.CopyLastOnlineException")->GetStringParam("exception").IsEmpty());
}

TEST_F(ManagerMethods, BackupConfigCopiesTheSettingsFile) {
    manager_->SetConfig(ConfigWithDisks(1));
    // SetConfig alone leaves the disk untouched, so the file must be saved before there is
    // anything to back up.
    manager_->SaveConfig(DisallowUserInteraction);
    const std::string file = folders_.DataDir() + KelvorConfigFile::kDefaultFileName;
    ASSERT_TRUE(std::filesystem::exists(file));
    Call("mgr.BackupConfig");
    EXPECT_TRUE(std::filesystem::exists(file + "-backup-0"));
}

TEST_F(ManagerMethods, TheLocalOperationsAndTheSyncNoticeTakeNoManagerLock) {
    KDTestTempDir dir;
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        // The guard lives until the promise is fulfilled, so the lock stays held during all the
        // calls under test.
        KAutoMutex guard(&manager_->GetManagerLock());
        locked.set_value();
        release.get_future().wait();
    });
    // Without this wait the calls could run before the holder has the lock, and the test would
    // pass without proving anything.
    locked.get_future().wait();
    // The calls run on a thread of their own so that one blocked on the lock shows up as a timeout
    // and does not hang the test here.
    auto done = std::async(std::launch::async, [&] {
        manager_->PostFileSync("/a", fseFile, static_cast<FileSystemOperation>(1));
        return manager_->DirectoryExistsUTF8(dir.Path().c_str()) &&
               manager_->GetLocalDirectoryListing(dir.Path().c_str(), true) != nullptr;
    });
    // The result is stored and asserted only after the join. Returning from the test earlier would
    // destroy a joinable thread, which terminates the program, and would leave the lock held.
    const bool finished = done.wait_for(10s) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(done.get());
}

TEST_F(ManagerMethods, TheInterlaneTestSendsNothingWithoutARunningOrvaneDisk) {
    EXPECT_FALSE(Call("mgr.TestInterlaneConnection")->GetBoolParam("return"));
    std::unique_ptr<GlobalConfig> config = ConfigWithDisks(2);
    BucketConfig* orvane = config->buckets.GetFirst();
    // One of the two disks now has the account type the test call looks for, so the only thing
    // still lacking is that it runs.
    orvane->accountType.value = atOrvane;
    orvane->accessKey.value = "127.0.0.1:9/tenant";
    manager_->SetConfig(std::move(config));
    // Configured but not running.
    EXPECT_FALSE(manager_->TestInterlaneConnection());
    // The journal covers both calls, the one before any configuration and the one after it.
    EXPECT_TRUE(manager_->journal.Lines().empty());
}

}  // namespace
