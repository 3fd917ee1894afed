#pragma once
// A mount context over a MemoryDisk without a kernel mount, installed as the
// caller of the test thread, with the error reports handlers make recorded.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/KDebugLog.h"
#include "localaccess/FuseCaller.h"
#include "localaccess/FuseMount.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/shared/ReportRecorder.h"

class FuseHandlerTest : public ::testing::Test {
protected:
    // The texts of the exception reports made so far.
    std::vector<std::string> Reports() {
        std::vector<std::string> texts;
        for (const auto& report : reports_.Reports()) texts.push_back(report.text);
        return texts;
    }

    KDTestTempDir temp_;
    MemoryDisk disk_;
    _FuseMount mount_{"/mnt", temp_.Path().c_str(), &disk_, false};
    ScopedFuseCaller caller_{&mount_};
    ReportRecorder reports_{kelvorDebugLevel.load()};  // at the level the tests run with
};
