// scripts/run as a user meets it: one command builds, starts the local store,
// the stand-ins and the real daemon from its settings file, and mounts the
// demo disk; what is copied in lands on the store; a killed daemon and a
// stop leave nothing behind but the state folder. Needs root and /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "configuration/BucketNames.h"
#include "localaccess/FuseMount.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestFuse.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"

namespace {

namespace fs = std::filesystem;

const std::string Source = KD_SOURCE_DIR;
const std::string Script = Source + "/scripts/run";
constexpr std::chrono::minutes kRunLimit(20);     // a first run builds and starts everything
constexpr std::chrono::minutes kStoredLimit(10);  // uploads of a loaded machine
constexpr std::chrono::minutes kProcessLimit(3);  // a stop, a supervisor's end

// A value of the script's own text: NAME=value on a line of its own.
std::string ScriptValue(const std::string& name) {
    std::smatch m;
    const std::string text = ReadTextFile(Script);
    return std::regex_search(text, m, std::regex("\n" + name + "=([^\n]*)\n")) ? m[1].str() : "";
}

bool Alive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// Writes size bytes of a generator's output to path.
void WriteRandomFile(const fs::path& path, size_t size, std::mt19937_64& random) {
    fs::create_directories(path.parent_path());
    std::string data(size, '\0');
    for (char& c : data) c = char(random());
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// Writes one file through the mount with plain system calls; true when its
// close returned without error.
bool WriteThroughMount(const std::string& path, const std::string& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
    ok = close(fd) == 0 && ok;
    return ok;
}

class RunScriptTest : public ::testing::Test {
protected:
    // The background supervisor is orphaned when the script returns; as a
    // subreaper this process collects it and reads its exit status.
    static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

    void SetUp() override {
        std::string why;
        if (!FuseMountsPossible(&why)) GTEST_SKIP() << why;
        if (std::string(KD_BUILD_DIR) != Source + "/build")
            GTEST_SKIP() << "scripts/run builds " << Source << "/build; this build folder is elsewhere";
    }

    // Whatever failed, no run outlives the test and no mount its folder.
    void TearDown() override {
        if (!fs::exists(State() + "/pids")) return;
        KDTestProcess::Run({Script, "--stop", "--state", State()}, {}, kProcessLimit);
        if (kd::fuse::IsKelvorMount(Mount())) umount2(Mount().c_str(), MNT_DETACH);
    }

    std::string State() const { return dir_.File("state"); }
    std::string Mount() const { return State() + "/mnt"; }
    std::string StatusFile() const { return State() + "/data/.com.kelvorvantrel.serverservice.status"; }
    std::string Settings() const { return State() + "/data/kelvordiskserver-settings.xml"; }
    std::string Bucket() const { return ScriptValue("demo_bucket") + "/" + ScriptValue("demo_disk_folder"); }

    KDTestProcess::Result Run(std::vector<std::string> options, std::map<std::string, std::string> env = {}) {
        options.insert(options.begin(), {Script, "--state", State()});
        return KDTestProcess::Run(options, env, kRunLimit);
    }

    pid_t RecordedPid(const std::string& name) const {
        return pid_t(std::strtol(ReadTextFile(State() + "/pids/" + name + ".pid").c_str(), nullptr, 10));
    }
    // Every process the run recorded, the store's servers included.
    std::vector<pid_t> RecordedPids() const {
        std::vector<pid_t> pids;
        for (const std::string& folder : {State() + "/pids", State() + "/store/swift/run"}) {
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().extension() == ".pid")
                    pids.push_back(pid_t(std::strtol(ReadTextFile(entry.path()).c_str(), nullptr, 10)));
        }
        return pids;
    }

    // Waits for the background supervisor to end; its exit status.
    int SupervisorEnd(pid_t supervisor) {
        int status = 0;
        const bool ended =
            Eventually([&] { return waitpid(supervisor, &status, WNOHANG) == supervisor; }, kProcessLimit);
        if (!ended) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Every file under expected reads back byte for byte from the demo disk
    // through a fresh stack with an empty cache (polled: uploads run behind).
    void ExpectStored(const std::string& expected) {
        KDTestProcess::Result last;
        const bool stored = Eventually(
            [&] {
                last = KDTestProcess::Run({KD_RUN_READBACK},
                                          {{"KD_TEST_ENV_DIR", State() + "/store"},
                                           {"KD_READBACK_EXPECTED", expected},
                                           {"KD_READBACK_BUCKET", Bucket()}},
                                          kProcessLimit);
                return last.exitCode == 0;
            },
            kStoredLimit);
        EXPECT_TRUE(stored) << last.output;
    }

    void ExpectStartedAndMounted(const KDTestProcess::Result& run) {
        ASSERT_EQ(run.exitCode, 0) << run.output;
        size_t at = 0;
        // The run builds the daemon alone, no test or benchmark.
        for (const char* heading :
             {"== Building kelvordiskserver in ", "== Checking FUSE", "== Starting the object store",
              "== Starting the stand-ins", "== Starting the service", "== Waiting for the mount"}) {
            const size_t found = run.output.find(heading, at);
            ASSERT_NE(found, std::string::npos) << heading << " in order in\n" << run.output;
            at = found;
        }
        EXPECT_NE(ReadTextFile(StatusFile()).find("<text>running</text>"), std::string::npos);
        const std::string log = ReadTextFile(State() + "/service.log");
        EXPECT_NE(log.find("Connection established to storage provider."), std::string::npos) << log;
        EXPECT_NE(log.find("Kelvor Disk Vantrel volume mounted: " + Mount()), std::string::npos) << log;
        EXPECT_TRUE(kd::fuse::IsKelvorMount(Mount()));
    }

    KDTestTempDir dir_;
};

TEST(RunScriptDemoDisk, TheScriptsBucketIsTheAdvancedDiskNameOfItsFolderAndKey) {
    const std::string expected =
        GetBucketNameForType(ScriptValue("demo_disk_folder").c_str(), ScriptValue("demo_access_key").c_str(), btAdv,
                             blUS, atAmazonPersonal)
            .GetString();
    EXPECT_EQ(ScriptValue("demo_bucket") + "/" + ScriptValue("demo_disk_folder"), expected);
}

TEST_F(RunScriptTest, CopiedFilesAreStoredAKilledDaemonLosesNoClosedFileAndSigtermStopsEverything) {
    // A daemon already on the standard service port is neither in the way nor touched.
    KDTestTempDir other;
    std::map<std::string, std::string> otherEnv = {{"KELVOR_SYSTEM_DATA_DIR", other.File("etc")},
                                                   {"KELVOR_SYSTEM_CACHE_DIR", other.File("cache")},
                                                   {"KELVOR_RUN_DIR", other.File("run")},
                                                   {"KELVOR_LOG_DIR", other.File("log")}};
    for (const char* name : {"ONLINECHECK", "WEBSERVICES", "UPDATEFEED", "GATEWAY", "SIGNING", "NOTIFICATION"})
        otherEnv[std::string("KD_ENDPOINT_") + name] = "127.0.0.1:9";
    KDTestProcess otherDaemon({KD_DAEMON_BINARY, "-f"}, otherEnv);
    const std::string otherStatus = other.File("etc/.com.kelvorvantrel.serverservice.status");
    // Unless something else holds the port already.
    const bool otherRuns =
        Eventually([&] { return fs::exists(otherStatus) || !Alive(otherDaemon.Pid()); }, kProcessLimit) &&
        Alive(otherDaemon.Pid());

    ASSERT_NO_FATAL_FAILURE(ExpectStartedAndMounted(Run({"--background"})));

    // 200 files, one of 64 MiB, in a few folders, copied as a user would.
    std::mt19937_64 random(48);
    const std::string first = dir_.File("first");
    for (int i = 0; i < 199; ++i)
        WriteRandomFile(fs::path(first) / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
                        1 + random() % 32768, random);
    WriteRandomFile(fs::path(first) / "large", size_t(64) << 20, random);
    const auto copy = KDTestProcess::Run({"cp", "-a", first + "/.", Mount() + "/"}, {}, kStoredLimit);
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    ExpectStored(first);

    // SIGKILL to the daemon while a second copy runs: the files closed
    // before it count.
    const std::string second = dir_.File("second");
    fs::create_directories(second + "/second");
    fs::create_directory(Mount() + "/second");
    std::atomic<int> closed{0};
    std::thread writer([&] {
        std::mt19937_64 bytes(4848);
        for (int i = 0; i < 400; ++i) {
            std::string data(65536 + bytes() % 65536, '\0');
            for (char& c : data) c = char(bytes());
            const std::string name = "/second/g" + std::to_string(i);
            if (!WriteThroughMount(Mount() + name, data)) return;
            std::ofstream(second + name, std::ios::binary).write(data.data(), std::streamsize(data.size()));
            ++closed;
        }
    });
    const pid_t supervisor = RecordedPid("supervisor");
    ASSERT_TRUE(Eventually([&] { return closed.load() >= 20; }, kStoredLimit));
    ASSERT_EQ(kill(RecordedPid("daemon"), SIGKILL), 0);
    writer.join();
    EXPECT_LT(closed.load(), 400) << "the copy went on after the kill";
    EXPECT_EQ(SupervisorEnd(supervisor), 1);
    EXPECT_NE(ReadTextFile(State() + "/run.log").find("the service ended on its own"), std::string::npos)
        << ReadTextFile(State() + "/run.log");
    EXPECT_FALSE(kd::fuse::IsKelvorMount(Mount()));
    for (pid_t pid : RecordedPids()) EXPECT_FALSE(Alive(pid)) << pid;
    EXPECT_TRUE(fs::exists(Settings()));

    // The next run on the kept state: every closed file is on the store.
    ASSERT_NO_FATAL_FAILURE(ExpectStartedAndMounted(Run({"--background"})));
    ExpectStored(first);
    ExpectStored(second);

    // SIGTERM to the script.
    const std::vector<pid_t> started = RecordedPids();
    ASSERT_EQ(kill(RecordedPid("supervisor"), SIGTERM), 0);
    EXPECT_EQ(SupervisorEnd(RecordedPid("supervisor")), 0);
    EXPECT_FALSE(kd::fuse::IsKelvorMount(Mount()));
    EXPECT_FALSE(fs::exists(StatusFile()));
    for (pid_t pid : started) EXPECT_FALSE(Alive(pid)) << pid;
    EXPECT_NE(KDTestProcess::Run({Source + "/tests/env/swift.sh", "status"}, {{"KD_TEST_ENV_DIR", State() + "/store"}})
                  .exitCode,
              0);

    if (otherRuns) {
        EXPECT_TRUE(Alive(otherDaemon.Pid()));
        EXPECT_TRUE(fs::exists(otherStatus));
        EXPECT_EQ(otherDaemon.Stop(std::chrono::seconds(30)), 0);
    }

    // A corrupted settings file in the kept state: named in one line.
    std::ofstream(Settings(), std::ios::trunc) << "<configuration><GlobalConfig><buckets>";
    const auto corrupted = Run({"--background"});
    EXPECT_NE(corrupted.exitCode, 0);
    EXPECT_NE(corrupted.output.find("could not load its settings file " + Settings()), std::string::npos)
        << corrupted.output;
    EXPECT_NE(ReadTextFile(State() + "/service.log").find("Exception while loading configuration: "),
              std::string::npos);
    for (pid_t pid : RecordedPids()) EXPECT_FALSE(Alive(pid)) << pid;
    EXPECT_FALSE(kd::fuse::IsKelvorMount(Mount()));
}

TEST_F(RunScriptTest, WithoutFuseItSaysSoInOneLineAndStartsNothing) {
    const auto run = Run({}, {{"KD_RUN_FUSE_DEVICE", dir_.File("no-fuse")}});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.output.find("scripts/run: this machine refuses FUSE mounts (no " + dir_.File("no-fuse") +
                              "); nothing was started\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("== Starting"), std::string::npos);
    EXPECT_FALSE(fs::exists(State() + "/store/swift"));
    EXPECT_TRUE(fs::is_empty(State() + "/pids"));
    EXPECT_FALSE(kd::fuse::IsKelvorMount(Mount()));
}

// What a run refuses before it starts anything: one line saying what to do.
TEST_F(RunScriptTest, ARefusedRunSaysWhatToDoInOneLineAndStartsNothing) {
    const struct {
        const char* name;
        std::function<void()> arrange;  // makes the situation
        std::vector<std::string> prefix;
        const char* says;
    } cases[] = {
        {"another run on the state folder", [] {}, {}, "a run already uses"},
        {"a busy mount folder",
         [this] {
             fs::create_directories(Mount());
             ASSERT_EQ(mount("kd-run-test", Mount().c_str(), "tmpfs", 0, nullptr), 0);
         },
         {},
         "is busy"},
        {"a mount folder with files",
         [this] {
             fs::create_directories(Mount());
             std::ofstream(Mount() + "/left-over") << "x";
         },
         {},
         "is not empty"},
        {"a user without sudo", [] {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "no sudo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(State());
        chmod(dir_.Path().c_str(), 0755);
        int lock = -1;
        if (std::string(c.name) == "another run on the state folder") {
            lock = open((State() + "/run.lock").c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        if (!c.prefix.empty()) {
            // A checkout below a private home (a root's /root) cannot be reached
            // by the unprivileged user at all: nothing to check then.
            std::vector<std::string> probe = c.prefix;
            probe.insert(probe.end(), {"test", "-x", Script});
            if (KDTestProcess::Run(probe, {}, kProcessLimit).exitCode != 0) {
                std::cout << "[ SKIPPED CASE ] " << c.name << ": the user cannot reach " << Script << "\n";
                fs::remove_all(State());
                continue;
            }
        }
        c.arrange();
        std::vector<std::string> argv = c.prefix;
        argv.insert(argv.end(), {Script, "--state", State()});
        const auto run = KDTestProcess::Run(argv, {{"HOME", dir_.Path()}}, kProcessLimit);
        if (lock >= 0) close(lock);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        EXPECT_FALSE(fs::exists(State() + "/store/swift"));
        EXPECT_TRUE(!fs::exists(State() + "/pids") || fs::is_empty(State() + "/pids"));
        umount2(Mount().c_str(), MNT_DETACH);
        fs::remove_all(State());
    }
}

}  // namespace
