#pragma once
// The frame of the block engine's crash children: the child's work runs as a
// test of its own over the program's arguments, after the HTTP layer is set
// up; a KDException fails it with its code and message. The work prints
// "done" once it ends unkilled (the parent reads up to that line).

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"

inline int RunCrashChildMain(int argc, char** argv, size_t count, const std::string& usage,
                             std::function<void(const std::vector<std::string>& arguments)> work) {
    ::testing::InitGoogleTest(&argc, argv);
    class Child : public ::testing::Test {
    public:
        Child(std::vector<std::string> arguments, size_t count, std::string usage,
              std::function<void(const std::vector<std::string>&)> work)
            : arguments_(std::move(arguments)), count_(count), usage_(std::move(usage)), work_(std::move(work)) {}
        void TestBody() override {
            ASSERT_EQ(arguments_.size(), count_) << "usage: " << usage_;
            KelvorHTTP::GlobalInit();
            try {
                work_(arguments_);
            } catch (const KDException& e) {
                FAIL() << e.code << " " << e.message.GetString();
            }
        }

    private:
        const std::vector<std::string> arguments_;
        const size_t count_;
        const std::string usage_;
        const std::function<void(const std::vector<std::string>&)> work_;
    };
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ::testing::RegisterTest("CrashChild", "RunsItsWork", nullptr, nullptr, __FILE__, __LINE__,
                            [=]() -> ::testing::Test* { return new Child(arguments, count, usage, work); });
    return RUN_ALL_TESTS();
}
