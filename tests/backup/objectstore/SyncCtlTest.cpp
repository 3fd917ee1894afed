// syncctl on the local object store: one run of a folder of 100 files prints
// its plan, every file planned as new, and a second run plans nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/KDTestTempDir.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// The tool's standard output and exit status.
std::string RunTool(const std::string& arguments, int& status) {
    const std::string command = std::string(KD_SYNCCTL) + " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return {};
    }
    std::string out;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    const int raw = ::pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST(SyncCtlTest, PrintsThePlanOfAFolderOfAHundredFiles) {
    KDTestTempDir temp;
    const auto bucket = KDTestStackBucket::Advanced();
    KDTestStack::Settings settings;
    settings.bucket = bucket->Name();
    settings.cacheFolder = temp.Path() + "/service";
    settings.mountPath = temp.Path() + "/mnt";
    KDTestStack::WriteSettingsFile(temp.Path() + "/settings.xml", settings);
    const std::string local = temp.Path() + "/docs";
    std::filesystem::create_directories(local);
    for (int i = 0; i < 100; ++i) std::ofstream(local + "/file" + std::to_string(i) + ".txt") << "content " << i;

    // Paths hold no blank: the command line needs no quoting.
    const std::string arguments = "run " + temp.Path() + "/settings.xml " + local + " /docs/";
    int status = -1;
    const std::string first = RunTool(arguments, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count(first, "*** S Y N C    P L A N   F O R   F O L D E R ***"), 1u);
    EXPECT_EQ(Count(first, "100 files/folders considered for upload/backup"), 1u);
    EXPECT_EQ(Count(first, ", new, not dir, no rename, "), 100u);
    EXPECT_EQ(Count(first, "0 files to be downloaded/restored"), 1u);

    const std::string second = RunTool(arguments, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count(second, ", new, "), 0u);
    EXPECT_EQ(Count(second, "0 remote files and folders to be deleted"), 1u);
}

}  // namespace
