// The kelvordiskserver binary with an online disk that has a mount path: it
// logs in to the web-service stand-in, mounts the disk on the local store and
// leaves no mount behind when SIGTERM stops it. System folders go to a
// temporary directory through KELVOR_* variables; the maker's services point
// at the stand-ins or at a closed port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/KPathUtil.h"
#include "network/KDEndpoints.h"
#include "tests/manager/integration/StoreManager.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestFuse.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestPort.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

constexpr std::chrono::seconds kDaemonLimit(90);

std::string EnvironmentName(KDEndpoint endpoint) { return KDEndpoints::EnvironmentName(endpoint).GetString(); }

class DaemonDrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!FuseMountsPossible(&why)) GTEST_SKIP() << why;
        chmod(dir_.Path().c_str(), 0755);
        mkdir(DataDir().c_str(), 0700);
        webServices_.SetState(R"({"buckets": [], "users": {"alice@example.test": {"password": "s3cret pass/+",
                                 "user_id": 4711, "account_key": "04abcdef", "display_name": null}}})");
    }

    std::string DataDir() const { return dir_.File("etc"); }
    std::string MountPoint() const { return dir_.File("mnt"); }

    // The settings file of a configured service: the login account and one
    // advanced disk on the local store that may be mapped at MountPoint().
    void WriteSettings() {
        const std::string file = DataDir() + "/" + KelvorConfigFile::kDefaultFileName;
        KDTestStack::Settings settings;
        settings.bucket = bucket_->Name();
        settings.cacheFolder = dir_.File("cache");
        settings.mountPath = MountPoint();
        KDTestStack::WriteSettingsFile(file, settings);
        std::unique_ptr<GlobalConfig> config(KelvorConfigFile::LoadGlobalConfigFromFile("", false, file.c_str()));
        ASSERT_NE(config, nullptr);
        config->loginAccount.userName.Set("alice@example.test");
        config->loginAccount.password.Set("s3cret pass/+");
        BucketConfig* disk = config->buckets.GetFirst();
        ASSERT_NE(disk, nullptr);
        disk->bucketDisabledFeatures.Set(0);
        disk->accountType.Set(atAmazonPersonal);
        KelvorConfigFile::SaveConfigToFile(file.c_str(), config.get(), DisallowUserInteraction);
    }

    std::map<std::string, std::string> Env() const {
        std::map<std::string, std::string> env = {
            {"KELVOR_SYSTEM_DATA_DIR", DataDir()},
            {"KELVOR_SYSTEM_CACHE_DIR", dir_.File("system-cache")},
            {"KELVOR_RUN_DIR", dir_.File("run")},
            {"HOME", dir_.File("home")},
        };
        for (int i = 0; i < static_cast<int>(KDEndpoint::Count); ++i) {
            const auto which = static_cast<KDEndpoint>(i);
            if (IsValidEndpointHost(KDEndpoints::Default(which))) env[EnvironmentName(which)] = "127.0.0.1:9";
        }
        env[EnvironmentName(KDEndpoint::OnlineCheck)] = onlineCheck_.Host();
        env[EnvironmentName(KDEndpoint::WebServices)] = webServices_.Host();
        env[EnvironmentName(KDEndpoint::S3BaseHost)] = KDTestSwift::Get().S3Host();
        env[EnvironmentName(KDEndpoint::ExtraCaFile)] = KDTestSwift::Get().CaFile();
        return env;
    }

    KDTestTempDir dir_;
    std::unique_ptr<KDTestStackBucket> bucket_ = KDTestStackBucket::Advanced();
    KDTestPeer onlineCheck_{"onlinecheck"};
    KDTestPeer webServices_{"websvc"};
};

TEST_F(DaemonDrivesTest, TheDaemonMountsItsDiskAndSigtermLeavesNoMountBehind) {
    WriteSettings();
    KDTestProcess daemon({KD_DAEMON_BINARY, "-f", "--servicePort=" + std::to_string(FreeLoopbackPort())}, Env());
    EXPECT_TRUE(Eventually([&] { return MountedAt(MountPoint()); }, kDaemonLimit));
    EXPECT_EQ(daemon.Stop(std::chrono::seconds(60)), 0);
    EXPECT_FALSE(MountedAt(MountPoint()));
}

}  // namespace
