/*
 * Settles paths from environment variables with fallbacks, and passes the settled folder on to the
 * scripts, so tests and scripts share one set of files.
 */
#include "tests/support/KDTestEnv.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "tests/support/KDTestProcess.h"

std::string KDTestEnv::SourceDir() { return KD_TEST_SOURCE_DIR; }

std::string KDTestEnv::EnvDir() {
    const char* fromEnv = std::getenv("KD_TEST_ENV_DIR");
    std::string dir = fromEnv && *fromEnv ? fromEnv : KD_TEST_DEFAULT_ENV_DIR;
    std::filesystem::create_directories(dir);
    // canonical fails on a missing path, so the folder is made first; the absolute result still
    // holds in a script that changes directory.
    return std::filesystem::canonical(dir).string();
}

std::string KDTestEnv::Python() {
    const char* fromEnv = std::getenv("KD_TEST_PYTHON");
    if (fromEnv && *fromEnv) return fromEnv;
    if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return "python3";
}

std::map<std::string, std::string> KDTestEnv::ScriptEnvironment() { return {{"KD_TEST_ENV_DIR", EnvDir()}}; }

const KDTestCA& KDTestEnv::TestCA() {
    static std::once_flag once;
    static KDTestCA ca;
    // A throw in here leaves the flag unset, so the next call tries again; ca is assigned last and
    // stays empty until the script has succeeded.
    std::call_once(once, [] {
        KDTestCA made;
        made.dir = EnvDir() + "/ca";
        auto r = KDTestProcess::Run({SourceDir() + "/tests/env/make-test-ca.sh", made.dir}, ScriptEnvironment(),
                                    std::chrono::seconds(60));
        if (r.exitCode != 0) throw std::runtime_error("make-test-ca.sh failed: " + r.output);
        made.caFile = made.dir + "/ca.pem";
        made.unknownCaFile = made.dir + "/unknown-ca.pem";
        ca = made;
    });
    return ca;
}

std::map<std::string, std::string> KDTestEnv::ReadEnvFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        // Splits at the first '=', so A=b=c gives A the value b=c; spaces and quotes stay, and a
        // repeated key keeps its last value.
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}
