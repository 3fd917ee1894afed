#pragma once
// Runs a crash child (a test program that may kill itself at a crash point) to its end: its
// output until the line "done" or until it is gone, and its exit status. A child is one
// GoogleTest test, so the test environment (endpoints on loopback) holds in it as in any suite.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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

// The main of a crash child: its own arguments (what GoogleTest leaves) go to arguments,
// then its test runs.
inline int CrashChildMain(int argc, char** argv, std::vector<std::string>& arguments) {
    ::testing::InitGoogleTest(&argc, argv);
    arguments.assign(argv + 1, argv + argc);
    return RUN_ALL_TESTS();
}
