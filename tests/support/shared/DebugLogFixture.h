#pragma once
// A debug log pointed at a temporary directory, with recorders in place of
// the service shell's hooks and the system log. Restores everything after.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "foundation/KSysLog.h"

struct RecordedException {
    ExceptionType type;
    KDExceptionCode code;
    std::string text;
};

// Records what reaches the events object and the service object.
class HookRecorder : public KEventHooks {
public:
    void OnDebugPrint(const char* line) override {
        std::lock_guard<std::mutex> guard(mutex);
        lines.emplace_back(line);
    }
    void OnException(ExceptionType type, const KDException& e, const char* text) override {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back({type, e.code, text});
    }
    void OnClearException(int activityId) override {
        std::lock_guard<std::mutex> guard(mutex);
        cleared.push_back(activityId);
    }

    std::mutex mutex;
    std::vector<std::string> lines;         // debug lines
    std::vector<RecordedException> events;  // exception events
    std::vector<int> cleared;               // withdrawn activity ids
};

// Service-object side of the recorder (a separate receiver).
class ServiceRecorder : public KServiceReporter {
public:
    void OnException(ExceptionType type, const KDException& e, const char* text) override {
        reports.push_back({type, e.code, text});
    }
    std::vector<RecordedException> reports;  // exception reports
};

class SysLogRecorder : public KSysLogSink {
public:
    void Notice(const char* text) override {
        std::lock_guard<std::mutex> guard(mutex);
        notices.emplace_back(text);
    }
    std::mutex mutex;
    std::vector<std::string> notices;  // system-log notices
};

// A HookRecorder in place of the hooks and a debug level for one scope, for
// tests that read what a thread reported; both are restored after.
class ScopedHookRecorder {
public:
    explicit ScopedHookRecorder(int level = 3) : level_(kelvorDebugLevel.load()), previous_(SetEventHooks(hooks)) {
        kelvorDebugLevel = level;
    }
    ~ScopedHookRecorder() {
        SetEventHooks(previous_);
        kelvorDebugLevel = level_;
    }
    ScopedHookRecorder(const ScopedHookRecorder&) = delete;
    ScopedHookRecorder& operator=(const ScopedHookRecorder&) = delete;

    // The exception events whose text holds text.
    std::vector<RecordedException> EventsWith(const std::string& text) {
        std::lock_guard<std::mutex> guard(hooks->mutex);
        std::vector<RecordedException> found;
        for (const RecordedException& event : hooks->events)
            if (event.text.find(text) != std::string::npos) found.push_back(event);
        return found;
    }

    const std::shared_ptr<HookRecorder> hooks = std::make_shared<HookRecorder>();

private:
    const int level_;                              // level before the scope
    const std::shared_ptr<KEventHooks> previous_;  // hooks before the scope
};

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kd-debuglog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        logPath = m_dir + "/nested/dir/debug.log";
        SetDebugLogPath(logPath.c_str());
        m_level = kelvorDebugLevel.load();
        m_oldHooks = SetEventHooks(hooks);
        m_oldService = SetServiceReporter(service);
        m_oldSink = SetSysLogSink(sysLog);
    }
    void TearDown() override {
        kelvorDebugLevel = m_level;
        SetEventHooks(m_oldHooks);
        SetServiceReporter(m_oldService);
        SetSysLogSink(m_oldSink);
        SetDebugLogPath(nullptr);
        std::filesystem::remove_all(m_dir);
    }

    // The whole debug log file, empty when it does not exist.
    std::string LogText() const {
        std::ifstream in(logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<HookRecorder> hooks = std::make_shared<HookRecorder>();
    std::shared_ptr<ServiceRecorder> service = std::make_shared<ServiceRecorder>();
    std::shared_ptr<SysLogRecorder> sysLog = std::make_shared<SysLogRecorder>();
    std::string logPath;  // inside the temporary directory, two levels down

private:
    std::string m_dir;                               // temporary directory
    int m_level = 3;                                 // level before the test
    std::shared_ptr<KEventHooks> m_oldHooks;         // hooks before the test
    std::shared_ptr<KServiceReporter> m_oldService;  // reporter before the test
    std::shared_ptr<KSysLogSink> m_oldSink;          // sink before the test
};

// Occurrences of needle in text.
inline size_t CountOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}
