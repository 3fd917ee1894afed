// run_store_readback: reads every file under the folder $KD_READBACK_EXPECTED
// back from the online disk $KD_READBACK_BUCKET ("bucket/folder") on the
// store of $KD_TEST_ENV_DIR through a fresh stack with an empty cache, and
// compares the bytes; fails naming each file that differs or is missing.
// A GoogleTest program, so the tests' loopback endpoints are in force; the
// run tests start it, ctest does not.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/KDException.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

std::string ReadLocal(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A start would make a fresh store and drop the data of a stopped one.
bool StoreRunning() {
    const std::string command = std::string("'") + KD_SOURCE_DIR + "/tests/env/swift.sh' status >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StoreReadback, EveryExpectedFileReadsBackByteForByte) {
    const std::filesystem::path expected = Variable("KD_READBACK_EXPECTED");
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(StoreRunning()) << "the store of $KD_TEST_ENV_DIR is not running";
    KDTestTempDir dir;
    KDTestStack::Settings settings;
    settings.bucket = Variable("KD_READBACK_BUCKET");
    settings.cacheFolder = dir.File("cache");
    KDTestStack::WriteSettingsFile(dir.File("settings.xml"), settings);
    KDTestStack stack(dir.File("settings.xml"), dir.File("temp"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(expected)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = "/" + std::filesystem::relative(entry.path(), expected).string();
        try {
            EXPECT_TRUE(ReadAll(stack.Disk(), path.c_str()) == ReadLocal(entry.path())) << "differs: " << path;
        } catch (const KDException& e) {
            ADD_FAILURE() << path << ": " << e.message.GetString();
        }
    }
}

}  // namespace
