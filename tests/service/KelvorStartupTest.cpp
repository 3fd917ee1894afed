// Start-up pieces in the process: options, the settings marker, the pid file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "foundation/KDebugLog.h"
#include "localaccess/KelvorFuse.h"
#include "service/KelvorStartup.h"
#include "tests/support/service/ServiceFakes.h"

namespace {

// Checks how start-up arguments fill KelvorStartupParameters, how the pid file is written and how
// a marker file in the working directory changes the mode and the settings path. Each row of the
// option table applies its arguments in order to new parameters and compares three fields. The
// other tests change state of the whole process, such as the debug level, the umask or the working
// directory, so they rely on not running at the same time within one process.
struct OptionCase {
    const char* name;
    std::vector<const char*> arguments;
    int mode;
    int port;
    bool daemonize;
};

class CommandLineTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommandLineTest, OptionsSetTheParameters) {
    KelvorStartupParameters params;
    // Words that match no option, such as "--services" or "-F", must return true as well, so true
    // does not mean that something was set.
    for (const char* argument : GetParam().arguments) EXPECT_TRUE(KelvorProcessCommandLineArgument(&params, argument));
    EXPECT_EQ(params.mode, GetParam().mode);
    EXPECT_EQ(params.servicePort, GetParam().port);
    EXPECT_EQ(params.daemonize, GetParam().daemonize);
}

// Port numbers are read from the leading digits, so "20000x" gives 20000. Text without digits, 0,
// -5 and 65536 give 0 and not the default of 10909. When options repeat, the later one counts, for
// the mode as for the port.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        OptionCase{"None", {}, rmGUI, 10909, true}, OptionCase{"Service", {"--service"}, rmService, 10909, true},
        OptionCase{"PseudoService", {"--pseudoservice"}, rmService, 10909, true},
        OptionCase{"Standalone", {"--standalone"}, rmStandalone, 10909, true},
        OptionCase{"SelfTest", {"--test"}, rmSelfTest, 10909, true},
        OptionCase{"Foreground", {"-f"}, rmGUI, 10909, false},
        OptionCase{"Port", {"--servicePort=20000"}, rmGUI, 20000, true},
        OptionCase{"PortWithText", {"--servicePort=20000x"}, rmGUI, 20000, true},
        OptionCase{"PortLetters", {"--servicePort=abc"}, rmGUI, 0, true},
        OptionCase{"PortZero", {"--servicePort=0"}, rmGUI, 0, true},
        OptionCase{"PortNegative", {"--servicePort=-5"}, rmGUI, 0, true},
        OptionCase{"PortTooLarge", {"--servicePort=65536"}, rmGUI, 0, true},
        OptionCase{"PortHuge", {"--servicePort=99999999999999999999"}, rmGUI, 0, true},
        OptionCase{"CaseMatters", {"--Service", "-F", "--serviceport=1"}, rmGUI, 10909, true},
        OptionCase{"WholeWordsOnly", {"--services", "-ff", "--test2"}, rmGUI, 10909, true},
        OptionCase{"LastWins", {"--test", "--service", "--servicePort=1", "--servicePort=2"}, rmService, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineDebugTest, DebugOptionsSetTheLevel) {
    // These options change the global level and not params, so the old value is kept and put back.
    const int before = kelvorDebugLevel;
    KelvorStartupParameters params;
    KelvorProcessCommandLineArgument(&params, "-d");
    EXPECT_EQ(kelvorDebugLevel, 5);
    KelvorProcessCommandLineArgument(&params, "-d0");
    EXPECT_EQ(kelvorDebugLevel, 4);
    kelvorDebugLevel = before;
}

TEST(PidFileTest, HoldsThePidAndANewlineWithModeSixHundredReplacingALongerFileWhole) {
    // Has to exist before the path is asked for, as it moves the system folders into a temporary
    // directory.
    TempSystemFolders folders;
    const CStr path = KelvorPidFilePath();
    EXPECT_EQ(std::string(path.GetString()), folders.RunDir() + "kelvordiskserver.pid");
    mkdir(folders.RunDir().c_str(), 0755);
    // Longer than the new content on purpose: writing "4242\n" over it without cutting the file
    // would leave nine digits and a newline behind.
    std::ofstream(path.GetString()) << "99999999999999\n";
    // A mode given when opening applies to new files, so an existing file with 0644 shows whether
    // 0600 is really set.
    chmod(path, 0644);
    ASSERT_TRUE(KelvorWritePidFile(path, 4242));
    EXPECT_EQ(ReadTextFile(path.GetString()), "4242\n");
    struct stat info {};
    ASSERT_EQ(stat(path, &info), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PidFileTest, AnUnwritableFolderIsReportedNotThrown) {
    TempSystemFolders folders;
    // A plain file in the folder's place makes the write fail for root too, which missing
    // permissions would not do.
    std::ofstream(folders.Dir().Path() + "/run") << "a file where the folder should be";
    EXPECT_FALSE(KelvorWritePidFile(KelvorPidFilePath(), 4242));
}

// Runs in the start directory of a test: the marker file there makes the
// settings file of that directory the one used.
class StartDirectoryTest : public ::testing::Test {
protected:
    // With a null buffer getcwd allocates the string itself, which is why the destructor frees it.
    StartDirectoryTest() : previous_(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(dir_.Path().c_str()), 0); }
    ~StartDirectoryTest() override {
        // Goes back before dir_ is destroyed, since members end after this body, so the process is
        // not left in a removed directory.
        EXPECT_EQ(chdir(previous_), 0);
        free(previous_);
    }
    KDTestTempDir dir_;
    char* previous_;  // the working directory before
};

TEST_F(StartDirectoryTest, TheMarkerFileSelectsStandaloneModeAndTheLocalSettings) {
    KelvorStartupParameters params;
    KelvorInit(&params);
    EXPECT_EQ(params.mode, rmGUI);
    EXPECT_STREQ(params.configPathOverride, "");
    EXPECT_EQ(params.servicePort, 10909);
    EXPECT_TRUE(params.daemonize);

    // The file is empty, so its presence alone selects the mode.
    std::ofstream(dir_.File("kelvordiskusb.txt")) << "";
    // A value that KelvorInit has to overwrite, which shows that it resets the parameters instead
    // of adding to them.
    params.servicePort = 1;
    KelvorInit(&params);
    EXPECT_EQ(params.mode, rmStandalone);
    EXPECT_EQ(std::string(params.configPathOverride), dir_.Path() + "/kelvordiskserver-settings.xml");
    EXPECT_EQ(params.servicePort, 10909);
    // The umask can be read just by setting it: the call returns the mask that was in force, and
    // passing the same value leaves it unchanged.
    EXPECT_EQ(umask(066), mode_t(066));  // set by the platform set-up
}

TEST(StartupTest, ThePlatformSetUpHandsTheOldMaskToTheMount) {
    // A mask unlike 066 and 022, so that the value found in the mount's setting can have come from
    // here alone.
    umask(027);
    KelvorPlatformInit();
    EXPECT_EQ(umask(066), mode_t(066));
    EXPECT_EQ(kd::fuse::GetUmask(), 027);
    // Leaves the mount's mask at 022 for whatever runs later in the process.
    kd::fuse::SetUmask(022);
}

TEST(StartupTest, TheGuiEntryOfOtherEditionsIsAbsent) { EXPECT_EQ(wxEntry(0, nullptr), -1); }

TEST(StartupTest, TheSelfTestsRunWithoutFailing) {
    // The check is that no exception gets out; any results the two calls produce are not looked
    // at.
    EXPECT_NO_THROW(RunTestSuite());
    EXPECT_NO_THROW(RunConfigProxyServerTest());
}

}  // namespace
