// scan_dump <settings.xml> <job>: walks every folder of one backup job (named
// by "jobName", "backupJobID" or "backupJobGUID") with the job's include and
// exclude rules and prints each entry the walk reports, one per line:
// "<state> <F|D> <path>", state being the include state's number. Excluded
// directories are shown but not entered, as a backup walks them.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupSearchFileFinder.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/KDException.h"
#include "foundation/KFoundFile.h"

namespace {

// Receives the walk's callbacks and prints each entry at once, so the output keeps the walk's
// order. The bool reference is left untouched in both callbacks.
class Printer : public BackupSearchFileFinder {
public:
    void OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool&) override {
        Print('F', directory, entry->fileName, state);
    }
    void OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool&) override {
        Print('D', directory, entry->fileName, state);
    }

private:
    static void Print(char kind, const char* directory, const char* name, int state) {
        const size_t length = std::strlen(directory);
        // Avoids a double slash: "/docs/" and "/docs" both give "/docs/name". An empty directory
        // gives "/name".
        const char* separator = length > 0 && directory[length - 1] == '/' ? "" : "/";
        std::printf("%d %c %s%s%s\n", state, kind, directory, separator, name);
    }
};

// Compares the wanted text exactly with name, decimal id and GUID of each job, disk by disk. The
// first job that matches in any of the three wins, so a job named "7" hides a later one with id 7.
// Returns null when none matches; the result points into config.
BackupJobConfig* FindJob(GlobalConfig& config, const std::string& wanted) {
    for (BucketConfig* disk : config.buckets.Walk())
        for (BackupJobConfig* job : disk->backupJobs.Walk())
            if (wanted == job->jobName.value.GetString() || wanted == std::to_string(job->backupJobID.value) ||
                wanted == job->backupJobGUID.value.GetString())
                return job;
    return nullptr;
}

int Run(const char* settingsPath, const std::string& wanted) {
    std::ifstream in(settingsPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "scan_dump: cannot read %s\n", settingsPath);
        return 1;
    }
    std::stringstream content;
    content << in.rdbuf();
    CStr text(content.str().c_str());
    // Must stay alive until the loop over the folders ends, since job points into it.
    GlobalConfig config;
    if (!KelvorConfigFile::LoadConfigFromBuffer(text, &config, "", true, 1)) {
        std::fprintf(stderr, "scan_dump: %s is not a settings file\n", settingsPath);
        return 1;
    }
    BackupJobConfig* job = FindJob(config, wanted);
    if (!job) {
        std::fprintf(stderr, "scan_dump: no backup job %s\n", wanted.c_str());
        return 1;
    }
    Printer printer;
    for (BackupDirectoryConfig* folder : job->backupDirectories.Walk()) {
        // Heading and summary lines start with "#", which sets them apart from entry lines, as
        // those start with the state number.
        std::printf("# %s -> %s\n", folder->directoryName.value.GetString(), folder->basePath.value.GetString());
        // Each folder gets a search of its own, while the printer holds no state and is shared.
        BackupDirectorySearch search(folder, false, nullptr);
        search.EnumerateFiles(&printer, false, nullptr, false, false, false, false);
        // Asked after the enumeration, because the walk is what finds the paths to skip.
        if (search.SkippedLongPaths() > 0)
            std::printf("# %lld entries skipped: path too long\n", static_cast<long long>(search.SkippedLongPaths()));
    }
    return 0;
}

}  // namespace

// Exit status 2 means wrong usage, 1 a failure and 0 a finished dump. Messages go to stderr so
// that stdout holds just the listing; when a KDException ends the walk midway, the entries printed
// so far remain there.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scan_dump <settings.xml> <job>\n");
        return 2;
    }
    try {
        return Run(argv[1], argv[2]);
    } catch (const KDException& e) {
        std::fprintf(stderr, "scan_dump: %s\n", e.message.GetString());
        return 1;
    }
}
