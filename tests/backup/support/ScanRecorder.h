#pragma once
// A receiver of the include and exclude scan for tests and the scan_dump
// tool: one line per reported entry, "F <path> <state>" for files and
// "D <path> <state>" for directories, the path made relative to a root (the
// root itself as "."), in the order the walk reported them. Excluded entries
// of a walk that processes them arrive through RecordingSearch as "X <path>".

#include <string>
#include <vector>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupSearchFileFinder.h"

class ScanRecorder : public BackupSearchFileFinder {
public:
    explicit ScanRecorder(std::string root) : root_(std::move(root)) {}

    void OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) override;

    // The entry's path relative to the root.
    std::string Relative(const char* directory, const char* name) const;

    std::vector<std::string> lines;  // in report order
    int stopAfter = -1;              // sets abort once this many lines are recorded (-1: never)

private:
    void Add(char kind, const char* directory, const char* name, int state, bool& abort);

    std::string root_;  // paths are shown below it
};

// A search that records the entries it was told to process as excluded.
class RecordingSearch : public BackupDirectorySearch {
public:
    RecordingSearch(BackupDirectoryConfig* config, ScanRecorder* recorder, bool forSync = false,
                    const GlobalConfig* service = nullptr)
        : BackupDirectorySearch(config, forSync, service), recorder_(recorder) {}

protected:
    void ProcessExcludedFile(const char* directory, const char* name) override;

private:
    ScanRecorder* recorder_;  // gets the "X" lines; not owned
};
