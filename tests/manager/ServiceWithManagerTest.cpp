// The service-level methods over the real disk manager: the three ".Create"
// methods and their objects' Delete, "ClearConfig" removing the settings
// file, and the monitor data of a configured manager.
#include <gtest/gtest.h>

#include <filesystem>

#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "manager/KelvorDiskManager.h"
#include "tests/support/service/ServiceProxyFixture.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRValue.h"
#include "xmlrpc/KXRValueArray.h"

namespace {

class ServiceWithManager : public ServiceProxyFixture {
protected:
    std::string SettingsPath() const { return folders_.DataDir() + KelvorConfigFile::kDefaultFileName; }
    // Writes a settings file with one disk and no backup job, and both facts carry later
    // expectations: the disk gives the second operation report, and the missing job gives the
    // false schedule. The data folder is created first so that the file has somewhere to go.
    void WriteSettings() {
        std::filesystem::create_directories(folders_.DataDir());
        GlobalConfig config;
        config.securityFlags.value = 0x10;
        config.loginAccount.password.value = "pw";
        config.cacheDirectory.value = (folders_.Dir().Path() + "/cache/").c_str();
        auto* disk = new BucketConfig;
        config.AddBucketConfig(disk);
        KelvorConfigFile::SaveConfigToFile(SettingsPath().c_str(), &config, static_cast<ShouldAllowUserInteraction>(0));
    }
    // The file has to exist before Startup, which is where the service picks it up. A failing
    // ASSERT_TRUE leaves this helper only: Hello() is skipped, but the calling test carries on.
    void StartLoaded() {
        WriteSettings();
        Start(KelvorDiskManager::CreateManager);
        ASSERT_TRUE(service_->Startup());
        Hello();  // the cleaned settings demand no password
    }
};

TEST_F(ServiceWithManager, TheThreeCreateMethodsMakeObjectsThatDeleteThemselves) {
    StartLoaded();
    const char* job = "<configuration><BackupJobConfig><jobName>Nightly</jobName></BackupJobConfig></configuration>";
    const struct {
        const char* create;
        std::vector<RpcParam> params;
        const char* remove;
    } cases[] = {
        {"logger.Create", {}, "logger.Delete"},
        {"backupsel.Create", {}, "backupsel.Delete"},
        {"bjo.Create", {StringArg("configuration", job)}, "bjo.Delete"},
    };
    // Each round follows one object through its life: created, found by handle, deleted, and no
    // longer found. The handle is read from the answer, so the cases do not depend on how handles
    // are numbered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create);
        const RpcAnswer created = Call(c.create, c.params);
        ASSERT_EQ(created.code, 0) << created.message;
        const int handle = created.Int("objectHandle");
        EXPECT_NE(Dispatcher()->GetCallableByHandle(handle), nullptr);
        EXPECT_EQ(Call(c.remove, {IntArg("objectHandle", handle)}).code, 0);
        EXPECT_EQ(Dispatcher()->GetCallableByHandle(handle), nullptr);
        // The first Delete removed the handle, so a repeated one has nothing to reach and answers
        // 111 instead of succeeding twice.
        EXPECT_EQ(Call(c.remove, {IntArg("objectHandle", handle)}).code, 111);
    }
    EXPECT_TRUE(std::filesystem::is_directory(folders_.Dir().Path() + "/cache/logs"));
}

TEST_F(ServiceWithManager, MalformedJobSettingsFailWithParseError) {
    StartLoaded();
    // Three ways to fail parsing: elements left open, no text at all, and text without markup.
    // They share one answer code.
    for (const char* text : {"<configuration><BackupJobConfig>", "", "not xml"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Call("bjo.Create", {StringArg("configuration", text)}).code, 10);
    }
}

TEST_F(ServiceWithManager, ClearConfigDeletesTheSettingsAndLeavesAnUnconfiguredManager) {
    StartLoaded();
    ASSERT_TRUE(Proxy()->GetManager()->IsConfigured());
    ASSERT_EQ(Call("ClearConfig").code, 0);
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
    // Clearing does not leave the service without a manager: an unconfigured one is in place, and
    // the global pointer has to name that same object.
    ASSERT_NE(Proxy()->GetManager(), nullptr);
    EXPECT_FALSE(Proxy()->GetManager()->IsConfigured());
    EXPECT_EQ(globalManagerInstance.load(), Proxy()->GetManager());
    // The handle is retained after ClearConfig, so the poll below describes the manager that is in
    // place now.
    const int handle = Call("ManagerRetain").Int("objectHandle");
    const RpcAnswer poll =
        Call("GetEvents", {IntArg("optionalManagerHandle", handle), Int64Arg("lastLoggerModifiedTime", 0)});
    ASSERT_EQ(poll.code, 0) << poll.message;
    std::unique_ptr<KXRValue> data = poll.response->GetValueParam("data");
    EXPECT_FALSE(data->GetStruct()->LookupValue("isConfigured")->GetBool());
    // An unconfigured manager omits this member entirely, so the check is for a null lookup and
    // not for an empty array.
    EXPECT_EQ(data->GetStruct()->Lookup("operationReports"), nullptr);
}

TEST_F(ServiceWithManager, ConfiguredManagerReportsItsDiskAndTheManagersTasks) {
    StartLoaded();
    const int handle = Call("ManagerRetain").Int("objectHandle");
    const RpcAnswer poll =
        Call("GetEvents", {IntArg("optionalManagerHandle", handle), Int64Arg("lastLoggerModifiedTime", 0)});
    ASSERT_EQ(poll.code, 0) << poll.message;
    std::unique_ptr<KXRValue> data = poll.response->GetValueParam("data");
    const KXRStruct* members = data->GetStruct();
    EXPECT_TRUE(members->LookupValue("isConfigured")->GetBool());
    EXPECT_FALSE(members->LookupValue("isActive")->GetBool());
    const KXRValueArray* reports = members->LookupValue("operationReports")->GetArray();
    // Two reports for one disk: the first carries bucket ID 0 and stands for the manager's own
    // tasks, the second belongs to the disk.
    ASSERT_EQ(reports->Count(), 2);
    EXPECT_EQ(reports->GetAt(0)->GetStruct()->LookupIntValue("bucketID"), 0);
    // WriteSettings sets no bucket ID, so the expected one is read from the active configuration.
    EXPECT_EQ(reports->GetAt(1)->GetStruct()->LookupIntValue("bucketID"),
              Proxy()->GetManager()->GetActiveConfiguration()->buckets.GetAt(0)->bucketID.value);
    // With no job configured the schedule is present as a false boolean, while the log entry below
    // is absent altogether.
    EXPECT_FALSE(members->LookupValue("nextBackupJobSchedule")->GetBool());
    EXPECT_EQ(members->Lookup("lastBackupLogEntry"), nullptr);
}

TEST_F(ServiceWithManager, ManagerMethodsReachTheManagerByHandle) {
    StartLoaded();
    const int handle = Call("ManagerRetain").Int("objectHandle");
    const RpcAnswer state = Call("mgr.GetManagerState", {IntArg("objectHandle", handle)});
    ASSERT_EQ(state.code, 0) << state.message;
    EXPECT_EQ(state.Int("return"), static_cast<int>(msConfigured));  // loaded, not yet started
    // Method names are case-sensitive: the lower-case spelling fails with 114, and the message
    // repeats the name as it was sent.
    const RpcAnswer unknown = Call("mgr.getmanagerstate", {IntArg("objectHandle", handle)});
    EXPECT_EQ(unknown.code, 114);
    EXPECT_EQ(unknown.message, "Method mgr.getmanagerstate not recognized.");
}

}  // namespace
