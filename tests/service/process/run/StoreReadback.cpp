// run_store_readback EXPECTED BUCKET: reads every file under the folder
// EXPECTED back from the online disk BUCKET ("name/folder") on the store of
// $KD_TEST_ENV_DIR through a fresh stack with an empty cache, and compares
// the bytes. Exit 0 when all are equal, 1 when one differs or is missing
// (named on stdout), 2 when the store is not running (a start here would make
// a fresh one and drop its data).
#include <sys/wait.h>

#include <cstdio>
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

bool StoreRunning() {
    const std::string command = std::string("'") + KD_SOURCE_DIR + "/tests/env/swift.sh' status >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: run_store_readback EXPECTED BUCKET\n");
        return 2;
    }
    if (!StoreRunning()) {
        std::printf("the store of $KD_TEST_ENV_DIR is not running\n");
        return 2;
    }
    const std::filesystem::path expected = argv[1];
    try {
        KDTestTempDir dir;
        KDTestStack::Settings settings;
        settings.bucket = argv[2];
        settings.cacheFolder = dir.File("cache");
        KDTestStack::WriteSettingsFile(dir.File("settings.xml"), settings);
        KDTestStack stack(dir.File("settings.xml"), dir.File("temp"));
        int differing = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(expected)) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = "/" + std::filesystem::relative(entry.path(), expected).string();
            std::string stored;
            try {
                stored = ReadAll(stack.Disk(), relative.c_str());
            } catch (const KDException& e) {
                std::printf("%s: %s\n", relative.c_str(), e.message.GetString());
                ++differing;
                continue;
            }
            if (stored != ReadLocal(entry.path())) {
                std::printf("differs: %s\n", relative.c_str());
                ++differing;
            }
        }
        return differing == 0 ? 0 : 1;
    } catch (const KDException& e) {
        std::printf("KDException %d: %s\n", int(e.code), e.message.GetString());
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
    }
    return 1;
}
