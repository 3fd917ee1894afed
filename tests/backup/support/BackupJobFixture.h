#pragma once
// A backup job's world for tests: the test format disk over the in-memory
// store (real "cache.db", a logger, a fake clock, a scripted online check),
// the service, bucket and job settings wired together, and a recorder of the
// debug lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/BackupJobBase.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "diskcore/KelvorDiskBulk.h"
#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "tests/support/disk/MemoryFormatDisk.h"
#include "tests/support/disk/TestFormatDisk.h"

// Debug lines as the front end would get them.
class BackupLineRecorder : public KEventHooks {
public:
    void OnDebugPrint(const char* line) override {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.emplace_back(line);
    }
    void OnException(ExceptionType, const KDException&, const char* text) override {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.emplace_back(text ? text : "");
    }
    void OnClearException(int) override {}
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    bool Saw(const std::string& text) {
        const auto lines = Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class BackupJobFixture : public MemoryDiskFixture<TestFormatDisk> {
protected:
    BackupJobFixture() {
        job = new BackupJobConfig();
        job->backupJobID.Set(7);
        job->backupJobGUID.Set("guid-7");
        job->jobName.Set("Job Seven");
        job->owner = &settings;
        settings.backupJobs.PutRear(job);
        settings.bucketID.Set(3);
        service.cacheDirectory.Set((dir.Path() + "/service-cache/").c_str());
        previousHooks = SetEventHooks(recorder);
        previousLevel = kelvorDebugLevel.load();
        kelvorDebugLevel = 4;
    }
    ~BackupJobFixture() override {
        kelvorDebugLevel = previousLevel;
        SetEventHooks(previousHooks);
    }

    BackupJobEnvironment Environment(KelvorDiskAPI* files = nullptr) {
        BackupJobEnvironment environment;
        environment.clock = jobClock;
        environment.onlineCheck = &onlineCheck;
        environment.files = files;
        return environment;
    }
    // Adds a folder pairing a local directory with a remote base path.
    BackupDirectoryConfig* AddFolder(BackupJobConfig* to, const std::string& local, const std::string& base) {
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.Set(local.c_str());
        folder->basePath.Set(base.c_str());
        to->AddBackupDirectoryConfig(folder);
        return folder;
    }
    void Offline(bool off) {
        script->SetFallback(
            [off](const HostCall&) { return off ? HostReply::Answer(503, "down") : HostReply::Answer(200, "OK\n"); });
        onlineCheck.IsOnlineNow();
    }

    // The job's own clock: it moves only when the test sets it or the job
    // sleeps (the disk's clock also moves while the disk's threads pause).
    std::shared_ptr<KDFakeClock> jobClock = KDFakeClock::AdvancingFrom(1600000000);
    BackupJobConfig* job = nullptr;  // owned by settings
    std::shared_ptr<BackupLineRecorder> recorder = std::make_shared<BackupLineRecorder>();
    std::shared_ptr<KEventHooks> previousHooks;
    int previousLevel = 3;
};
