// The kelvordiskserver binary as a process: foreground and detached runs, the
// pid and status files, options, the settings marker, stop signals at each
// phase and the second instance. System folders go to a temporary directory
// through KELVOR_* variables; every maker's service points at a closed port.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestPort.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"

namespace {

constexpr const char* Binary = KD_DAEMON_BINARY;
constexpr const char* StatusName = ".com.kelvorvantrel.serverservice.status";
constexpr uid_t Nobody = 65534;

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// What the daemon does is waited for at most this long, so a broken daemon
// fails the test instead of hanging it.
constexpr std::chrono::seconds kDaemonLimit(60);

std::string StatusTextOf(const std::string& file) {
    std::smatch m;
    const std::string text = ReadTextFile(file);
    return std::regex_search(text, m, std::regex("<text>([^<]*)</text>")) ? m[1].str() : "";
}

int PortOf(const std::string& file) {
    std::smatch m;
    const std::string text = ReadTextFile(file);
    return std::regex_search(text, m, std::regex("<port>([0-9]+)</port>")) ? std::stoi(m[1].str()) : -1;
}

class DaemonProcessTest : public ::testing::Test {
protected:
    // The detached daemon becomes this process's child when its parent ends,
    // so its exit status can be read.
    static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

    DaemonProcessTest() { chmod(dir_.Path().c_str(), 0755); }

    std::map<std::string, std::string> Env() const {
        std::map<std::string, std::string> env = {
            {"KELVOR_SYSTEM_DATA_DIR", DataDir()},
            {"KELVOR_SYSTEM_CACHE_DIR", dir_.File("cache")},
            {"KELVOR_RUN_DIR", RunDir()},
            {"HOME", dir_.File("home")},
        };
        for (const char* name : {"ONLINECHECK", "WEBSERVICES", "UPDATEFEED", "GATEWAY", "SIGNING", "PLUS",
                                 "NOTIFICATION", "REPORTS", "EVENTS"})
            env[std::string("KD_ENDPOINT_") + name] = "127.0.0.1:9";
        return env;
    }
    std::string DataDir() const { return dir_.File("etc"); }
    std::string RunDir() const { return dir_.File("run"); }
    std::string StatusFile() const { return DataDir() + "/" + StatusName; }
    std::string PortArg() const { return "--servicePort=" + std::to_string(port_); }

    bool StatusIs(const std::string& file, const std::string& text) {
        return Eventually([&] { return StatusTextOf(file) == text; }, kDaemonLimit);
    }

    KDTestTempDir dir_;
    int port_ = FreeLoopbackPort();
};

TEST_F(DaemonProcessTest, ForegroundAsAnUnprivilegedUserKeepsItsStatusInItsHomeAndStopsOnSigterm) {
    const std::string home = dir_.File("home");
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(chown(home.c_str(), Nobody, Nobody), 0);
    KDTestProcess daemon({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Binary, "-f", PortArg()},
                         Env());
    const std::string status = home + "/.kelvordisk/" + StatusName;
    ASSERT_TRUE(StatusIs(status, "unconfigured")) << ReadTextFile(status);
    EXPECT_EQ(PortOf(status), port_);
    EXPECT_FALSE(Exists(RunDir() + "/kelvordiskserver.pid"));  // no pid file in the foreground
    EXPECT_EQ(daemon.Stop(std::chrono::seconds(30)), 0);
    EXPECT_FALSE(Exists(status));
}

TEST_F(DaemonProcessTest, DetachedAsRootWritesThePidFileWholeAndStopsOnSigterm) {
    mkdir(RunDir().c_str(), 0755);
    const std::string pidFile = RunDir() + "/kelvordiskserver.pid";
    std::ofstream(pidFile) << "1234567890123\n";  // longer than any pid
    // Whatever fails below, the detached daemon does not outlive the test.
    struct Reaper {
        std::string pidFile;
        bool reaped = false;
        ~Reaper() {
            const long pid = std::strtol(ReadTextFile(pidFile).c_str(), nullptr, 10);
            if (reaped || pid <= 0 || pid > 4194304 || kill(pid_t(pid), 0) != 0) return;
            kill(pid_t(pid), SIGKILL);
            waitpid(pid_t(pid), nullptr, 0);
        }
    } reaper{pidFile};
    auto parent = KDTestProcess::Run({Binary, PortArg()}, Env(), std::chrono::seconds(60));
    EXPECT_EQ(parent.exitCode, 0) << parent.output;

    std::string text;
    ASSERT_TRUE(Eventually(
        [&] {
            text = ReadTextFile(pidFile);
            return text != "1234567890123\n" && std::regex_match(text, std::regex("[0-9]+\n"));
        },
        kDaemonLimit))
        << text;
    const pid_t pid = std::stoi(text);
    struct stat info {};
    ASSERT_EQ(stat(pidFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(StatusIs(StatusFile(), "unconfigured"));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reaper.reaped = true;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(Exists(StatusFile()));
    EXPECT_TRUE(Exists(pidFile));  // left in place
}

struct PortCase {
    const char* name;
    const char* argument;
    int port;
};

class DaemonPortTest : public DaemonProcessTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(DaemonPortTest, ThePortOptionIsReadInBaseTen) {
    KDTestProcess daemon({Binary, "-f", GetParam().argument}, Env());
    ASSERT_TRUE(StatusIs(StatusFile(), "unconfigured"));
    EXPECT_EQ(PortOf(StatusFile()), GetParam().port);
    EXPECT_EQ(daemon.Stop(std::chrono::seconds(30)), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, DaemonPortTest,
                         ::testing::Values(PortCase{"Letters", "--servicePort=abc", 10909},
                                           PortCase{"Zero", "--servicePort=0", 10909},
                                           PortCase{"TrailingText", "--servicePort=20000x", 20000},
                                           PortCase{"TooLarge", "--servicePort=70000", 10909}),
                         [](const auto& info) { return std::string(info.param.name); });

class DaemonModeTest : public DaemonProcessTest, public ::testing::WithParamInterface<const char*> {};

// Whatever mode the options ask for, the service runs: its status is in the
// system data directory, not in the start directory.
TEST_P(DaemonModeTest, EveryModeOptionEndsInServiceMode) {
    const std::string app = dir_.File("app");
    mkdir(app.c_str(), 0755);
    KDTestProcess daemon({"env", "-C", app, Binary, "-f", GetParam(), PortArg()}, Env());
    ASSERT_TRUE(StatusIs(StatusFile(), "unconfigured"));
    EXPECT_FALSE(Exists(app + "/" + StatusName));
    EXPECT_EQ(daemon.Stop(std::chrono::seconds(30)), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, DaemonModeTest, ::testing::Values("--test", "--standalone", "--service"),
                         [](const auto& info) { return std::string(info.param + 2); });

struct DebugCase {
    const char* name;
    std::vector<std::string> options;
    bool verbose;
};

class DaemonDebugTest : public DaemonProcessTest, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(DaemonDebugTest, DebugOptionsRaiseTheLevel) {
    const std::string home = dir_.File("home");
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(chown(home.c_str(), Nobody, Nobody), 0);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Binary,
                                     "-f",      PortArg()};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    KDTestProcess daemon(argv, Env());
    const std::string status = home + "/.kelvordisk/" + StatusName;
    ASSERT_TRUE(StatusIs(status, "unconfigured"));
    EXPECT_EQ(daemon.Stop(std::chrono::seconds(30)), 0);
    const std::string log = ReadTextFile(home + "/.kelvordisk/kelvordiskserver.log");
    EXPECT_EQ(log.find("AttemptToConnect with no login account") != std::string::npos, GetParam().verbose) << log;
}

INSTANTIATE_TEST_SUITE_P(Options, DaemonDebugTest,
                         // Level 4 (-d0) shows detail to the front end only; the file starts at 5.
                         ::testing::Values(DebugCase{"Five", {"-d"}, true}, DebugCase{"Four", {"-d0"}, false},
                                           DebugCase{"Default", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// KELVOR_LOG_DIR moves the debug log (fixed for root otherwise); only an
// absolute folder counts.
TEST_F(DaemonProcessTest, TheLogFolderVariableMovesTheDebugLogWhenAbsolute) {
    const std::string home = dir_.File("home");
    mkdir(home.c_str(), 0700);
    ASSERT_EQ(chown(home.c_str(), Nobody, Nobody), 0);
    const std::string logs = dir_.File("logs");
    mkdir(logs.c_str(), 0700);
    ASSERT_EQ(chown(logs.c_str(), Nobody, Nobody), 0);
    const std::string homeLog = home + "/.kelvordisk/kelvordiskserver.log";
    const struct {
        std::string value;
        std::string log;
    } cases[] = {{logs, logs + "/kelvordiskserver.log"}, {"logs", homeLog}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        unlink((logs + "/kelvordiskserver.log").c_str());
        unlink(homeLog.c_str());
        std::map<std::string, std::string> env = Env();
        env["KELVOR_LOG_DIR"] = c.value;
        // The folder changes before the user does: setpriv keeps root's right
        // to reach the binary (a checkout below a private home) up to its exec.
        KDTestProcess daemon({"env", "-C", dir_.Path(), "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              Binary, "-f", "-d", PortArg()},
                             env);
        ASSERT_TRUE(StatusIs(home + "/.kelvordisk/" + StatusName, "unconfigured"));
        EXPECT_EQ(daemon.Stop(std::chrono::seconds(30)), 0);
        EXPECT_NE(ReadTextFile(c.log).find("AttemptToConnect with no login account"), std::string::npos);
        EXPECT_EQ(Exists(c.log == homeLog ? logs + "/kelvordiskserver.log" : homeLog), false);
    }
}

TEST_F(DaemonProcessTest, TheMarkerFileMakesTheServiceUseTheSettingsInTheStartDirectory) {
    const std::string app = dir_.File("app");
    mkdir(app.c_str(), 0755);
    std::ofstream(app + "/kelvordiskserver-settings.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<GlobalConfig>\n</GlobalConfig>\n";
    {
        // Without the marker the file there is not read.
        KDTestProcess daemon({"env", "-C", app, Binary, "-f", PortArg()}, Env());
        ASSERT_TRUE(StatusIs(StatusFile(), "unconfigured"));
        EXPECT_EQ(daemon.Stop(std::chrono::seconds(30)), 0);
    }
    std::ofstream(app + "/kelvordiskusb.txt") << "";
    KDTestProcess daemon({"env", "-C", app, Binary, "-f", PortArg()}, Env());
    // Loaded: the manager's start is then deferred, the online check being unreachable.
    ASSERT_TRUE(StatusIs(StatusFile(), "offline")) << ReadTextFile(StatusFile());
    EXPECT_EQ(daemon.Stop(std::chrono::seconds(30)), 0);
}

// SIGTERM at every phase of the run: before the service exists, while it
// starts, once it has loaded its settings and after several ticks.
TEST_F(DaemonProcessTest, SigtermAtEachPhaseExitsWithZero) {
    pid_t pid = 0;
    // Stop signals are handled from the first statement of main on; before
    // that the process is not yet this program.
    const auto handlersInstalled = [&pid] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return 0ull;
    };
    const std::vector<std::function<void()>> phases = {
        [&] { Eventually([&] { return handlersInstalled() != 0; }, kDaemonLimit); },
        [this] { Eventually([this] { return Exists(DataDir()); }, kDaemonLimit); },
        [this] { StatusIs(StatusFile(), "unconfigured"); },
        [this] {
            StatusIs(StatusFile(), "unconfigured");
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few ticks
        },
    };
    for (size_t i = 0; i < phases.size(); ++i) {
        KDTestProcess daemon({Binary, "-f", PortArg()}, Env());
        pid = daemon.Pid();
        phases[i]();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(daemon.Stop(std::chrono::seconds(30)), 0) << "phase " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "phase " << i;
        EXPECT_FALSE(Exists(StatusFile())) << "phase " << i;
    }
}

TEST_F(DaemonProcessTest, ASecondInstanceGivesUpAndLeavesTheFirstAlone) {
    KDTestProcess first({Binary, "-f", PortArg()}, Env());
    ASSERT_TRUE(StatusIs(StatusFile(), "unconfigured"));
    const std::string before = ReadTextFile(StatusFile());
    auto second = KDTestProcess::Run({Binary, "-f", PortArg()}, Env(), std::chrono::seconds(60));
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_NE(second.output.find("Another service instance is already running."), std::string::npos) << second.output;
    EXPECT_EQ(ReadTextFile(StatusFile()), before);
    EXPECT_EQ(first.Stop(std::chrono::seconds(30)), 0);
}

}  // namespace
