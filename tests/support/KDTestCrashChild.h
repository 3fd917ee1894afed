#pragma once
// Runs a crash child (a test program that may kill itself at a crash point) to its end: its
// output until the line "done" or until it is gone, and its exit status. A child is one
// GoogleTest test, so the test environment (endpoints on loopback) holds in it as in any suite.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "tests/support/KDTestProcess.h"

struct CrashChildResult {
    bool done = false;   // the child printed "done": no crash point fired
    int status = 0;      // as KDTestProcess::Stop answers it (128 + signal when killed)
    std::string output;  // everything it printed
};

inline CrashChildResult RunCrashChild(const std::vector<std::string>& arguments,
                                      const std::map<std::string, std::string>& environment) {
    CrashChildResult result;
    KDTestProcess child(arguments, environment);
    try {
        while (!result.done) {
            const std::string line = child.ReadLine(std::chrono::seconds(240));
            result.output += line + "\n";
            result.done = line == "done";
        }
    } catch (const std::runtime_error&) {
        // Output ended: the child is gone.
    }
    result.status = child.Stop();
    return result;
}

// The main of a crash child: its work runs as the one test of the program,
// over the program's own arguments (what GoogleTest leaves; at least fewest
// of them, else usage is the failure); a KDException fails it with its code
// and message. The work prints "done" once it ends unkilled.
inline int RunCrashChildMain(int argc, char** argv, size_t fewest, const std::string& usage,
                             std::function<void(const std::vector<std::string>& arguments)> work) {
    ::testing::InitGoogleTest(&argc, argv);
    class Child : public ::testing::Test {
    public:
        Child(std::vector<std::string> arguments, size_t fewest, std::string usage,
              std::function<void(const std::vector<std::string>&)> work)
            : arguments_(std::move(arguments)), fewest_(fewest), usage_(std::move(usage)), work_(std::move(work)) {}
        void TestBody() override {
            ASSERT_GE(arguments_.size(), fewest_) << "usage: " << usage_;
            try {
                work_(arguments_);
            } catch (const KDException& e) {
                FAIL() << e.code << " " << e.message.GetString();
            }
        }

    private:
        const std::vector<std::string> arguments_;
        const size_t fewest_;
        const std::string usage_;
        const std::function<void(const std::vector<std::string>&)> work_;
    };
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ::testing::RegisterTest("CrashChild", "RunsItsWork", nullptr, nullptr, __FILE__, __LINE__,
                            [=]() -> ::testing::Test* { return new Child(arguments, fewest, usage, work); });
    return RUN_ALL_TESTS();
}
