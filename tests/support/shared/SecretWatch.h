#pragma once
// Runs a test at debug level 5 with the debug log in a temporary folder and
// recorders in place of the front end's hooks, and tells whether any secret
// text reached the log, a debug line or an exception report.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/KDExceptionText.h"
#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"

// What reaches the management front end.
class FrontEndRecorder : public KEventHooks {
public:
    struct Report {
        KDExceptionCode code;
        int activityId;
        std::string text;
    };

    void OnDebugPrint(const char* line) override {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.emplace_back(line);
    }
    void OnException(ExceptionType type, const KDException& e, const char* text) override {
        std::lock_guard<std::mutex> guard(mutex_);
        reports_.push_back({e.code, e.activityID, text ? text : ""});
        lines_.push_back(FormatExceptionDetailed(type, &e, text).GetString());
    }
    void OnClearException(int activityId) override {
        std::lock_guard<std::mutex> guard(mutex_);
        cleared_.push_back(activityId);
    }

    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> guard(mutex_);
        return reports_;
    }
    std::vector<int> Cleared() {
        std::lock_guard<std::mutex> guard(mutex_);
        return cleared_;
    }
    std::string AllText() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;  // debug lines and detailed exception texts
    std::vector<Report> reports_;     // exception reports
    std::vector<int> cleared_;        // withdrawn activity ids
};

class SecretWatch {
public:
    SecretWatch() {
        char tmpl[] = "/tmp/kd-websvc-log-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        SetDebugLogPath((dir_ + "/debug.log").c_str());
        savedLevel_ = kelvorDebugLevel.load();
        kelvorDebugLevel = 5;
        savedHooks_ = SetEventHooks(recorder_);
    }
    ~SecretWatch() {
        SetEventHooks(savedHooks_);
        kelvorDebugLevel = savedLevel_;
        SetDebugLogPath(nullptr);
        std::filesystem::remove_all(dir_);
    }
    SecretWatch(const SecretWatch&) = delete;
    SecretWatch& operator=(const SecretWatch&) = delete;

    FrontEndRecorder& FrontEnd() { return *recorder_; }

    // Everything written: the log file and what reached the hooks.
    std::string Everything() {
        std::ifstream in(dir_ + "/debug.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str() + recorder_->AllText();
    }

    // Adds a failure for every secret found; empty secrets are skipped.
    void ExpectNone(const std::vector<std::string>& secrets) {
        const std::string all = Everything();
        for (const auto& s : secrets) {
            if (!s.empty()) {
                EXPECT_EQ(all.find(s), std::string::npos) << "secret in the log: " << s;
            }
        }
    }

private:
    std::string dir_;  // holds the debug log
    int savedLevel_ = 3;
    std::shared_ptr<FrontEndRecorder> recorder_ = std::make_shared<FrontEndRecorder>();
    std::shared_ptr<KEventHooks> savedHooks_;
};
