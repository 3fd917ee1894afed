/*
 * Serves endpoint variables to the code under test from an in-memory table that is filled with
 * closed loopback ports. A gtest environment registered at static initialization installs
 * ReadVariable as the platform's getEnvironment and then fills the table. Set and ResetAll change
 * the table under its mutex and afterwards reload KDEndpoints, so the new values take effect.
 */
#include "tests/support/shared/LoopbackEndpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/KelvorPortEnvironment.h"

namespace {

struct Table {
    std::mutex lock;                            // guards values
    std::map<std::string, std::string> values;  // variable name -> value
};

Table& TheTable() {
    static Table table;
    return table;
}

bool ReadVariable(const char* name, CStr& value) {
    Table& t = TheTable();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.values.find(name);
        if (it != t.values.end()) {
            value = it->second.c_str();
            return true;
        }
    }
    if (std::string(name).rfind("KD_", 0) == 0) return false;  // the real environment never decides an endpoint here
    const char* real = std::getenv(name);
    if (real == nullptr) return false;
    value = real;
    return true;
}

void FillDefaults() {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    t.values.clear();
    // The loop relies on the enumerators running from 0 up to Count. ExtraCaFile and non-host
    // entries get no value, so a lookup finds them absent from the table.
    for (int i = 0; i < static_cast<int>(KDEndpoint::Count); ++i) {
        const auto which = static_cast<KDEndpoint>(i);
        if (which == KDEndpoint::ExtraCaFile) continue;
        if (KDEndpoints::IsHostEntry(which))
            t.values[KDEndpoints::EnvironmentName(which).GetString()] = LoopbackEndpoints::ClosedPort;
    }
}

class LoopbackEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        KelvorPortEnvironment env = *GetPortEnvironment();
        env.getEnvironment = ReadVariable;
        // No settings file of this machine takes part.
        char dir[] = "/tmp/kd-endpoints-XXXXXX";
        // mkdtemp rewrites the X characters in place, hence the writable array. If it fails,
        // dataDir_ stays empty and TearDown removes nothing.
        if (mkdtemp(dir) != nullptr) {
            dataDir_ = dir;
            env.systemDataDirectory = (dataDir_ + "/").c_str();
        }
        scoped_ = std::make_unique<ScopedPortEnvironment>(env);
        // Runs after the seam is installed, so that the reload reads through ReadVariable.
        LoopbackEndpoints::ResetAll();
    }
    void TearDown() override {
        scoped_.reset();
        if (!dataDir_.empty()) rmdir(dataDir_.c_str());
    }

private:
    std::unique_ptr<ScopedPortEnvironment> scoped_;  // the seam while tests run
    std::string dataDir_;                            // empty system data directory
};

// gtest takes ownership of the environment object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new LoopbackEnvironment);

}  // namespace

void LoopbackEndpoints::Set(KDEndpoint which, const std::string& value) {
    {
        Table& t = TheTable();
        std::lock_guard<std::mutex> guard(t.lock);
        t.values[KDEndpoints::EnvironmentName(which).GetString()] = value;
    }
    // The mutex is released first: it is not recursive, and ReadVariable locks it too.
    KDEndpoints::Reload();
}

void LoopbackEndpoints::ResetAll() {
    FillDefaults();
    KDEndpoints::Reload();
}
