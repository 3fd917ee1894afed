#pragma once
// A mount context over a MemoryDisk without a kernel mount, installed as the
// caller of the test thread, and a recorder of the error reports handlers make.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/KServiceHooks.h"
#include "localaccess/FuseCaller.h"
#include "localaccess/FuseMount.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"

// The texts of the exception reports made while it is installed.
class ReportRecorder : public KEventHooks {
public:
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType, const KDException&, const char* text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(text);
    }
    void OnClearException(int) override {}
    std::vector<std::string> Texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

class FuseHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = SetEventHooks(reports_); }
    void TearDown() override { SetEventHooks(previous_); }
    std::vector<std::string> Reports() const { return reports_->Texts(); }

    KDTestTempDir temp_;
    MemoryDisk disk_;
    _FuseMount mount_{"/mnt", temp_.Path().c_str(), &disk_, false};
    ScopedFuseCaller caller_{&mount_};
    std::shared_ptr<ReportRecorder> reports_ = std::make_shared<ReportRecorder>();
    std::shared_ptr<KEventHooks> previous_;
};
