#pragma once
// Captures the exception reports of the code under test (and the withdrawals
// of reports) at a chosen debug level, with the system log replaced by a
// recorder; restores all on exit.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "foundation/KSysLog.h"

class ReportRecorder {
public:
    struct Report {
        ExceptionType type;
        KDExceptionCode code;
        int httpStatus;
        std::string text;
        std::string message;  // the exception's own message
        int activityId;       // the exception's activity id (0: none)
    };

    explicit ReportRecorder(int level)
        : hooks_(std::make_shared<Hooks>()),
          previousLevel_(kelvorDebugLevel.exchange(level)),
          previousHooks_(SetEventHooks(hooks_)),
          previousSink_(SetSysLogSink(std::make_shared<QuietSink>())) {}
    ~ReportRecorder() {
        SetSysLogSink(previousSink_);
        SetEventHooks(previousHooks_);
        kelvorDebugLevel = previousLevel_;
    }
    ReportRecorder(const ReportRecorder&) = delete;
    ReportRecorder& operator=(const ReportRecorder&) = delete;

    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> lock(hooks_->m);
        return hooks_->reports;
    }
    // The activity ids withdrawn, in order.
    std::vector<int> Clears() {
        std::lock_guard<std::mutex> lock(hooks_->m);
        return hooks_->clears;
    }

private:
    struct Hooks : KEventHooks {
        void OnDebugPrint(const char*) override {}
        void OnException(ExceptionType type, const KDException& e, const char* text) override {
            std::lock_guard<std::mutex> lock(m);
            reports.push_back({type, e.code, e.httpStatus, text, e.message.GetString(), e.activityID});
        }
        void OnClearException(int activityId) override {
            std::lock_guard<std::mutex> lock(m);
            clears.push_back(activityId);
        }
        std::mutex m;
        std::vector<Report> reports;
        std::vector<int> clears;
    };
    struct QuietSink : KSysLogSink {
        void Notice(const char*) override {}
    };

    std::shared_ptr<Hooks> hooks_;
    int previousLevel_;
    std::shared_ptr<KEventHooks> previousHooks_;
    std::shared_ptr<KSysLogSink> previousSink_;
};
