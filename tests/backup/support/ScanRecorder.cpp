/*
 * Reported entries pass through Add, which shortens the path and checks the stop limit; excluded
 * ones are appended straight to the same list, so both kinds share one order.
 */
#include "tests/backup/support/ScanRecorder.h"

#include "foundation/KFoundFile.h"

std::string ScanRecorder::Relative(const char* directory, const char* name) const {
    std::string path(directory);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    std::string prefix = root_;
    // The closing slash keeps root "/t/docs" from matching "/t/docs2/a", which is returned whole.
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return path;
}

void ScanRecorder::Add(char kind, const char* directory, const char* name, int state, bool& abort) {
    lines.push_back(std::string(1, kind) + " " + Relative(directory, name) + " " + std::to_string(state));
    // The line that reaches the limit is kept; abort is only ever set, never cleared.
    if (stopAfter >= 0 && static_cast<int>(lines.size()) >= stopAfter) abort = true;
}

void ScanRecorder::OnFile(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) {
    Add('F', directory, entry->fileName, state, abort);
}

void ScanRecorder::OnDirectory(const char* directory, KFoundFile* entry, BackupFileIncludeState state, bool& abort) {
    Add('D', directory, entry->fileName, state, abort);
}

void RecordingSearch::ProcessExcludedFile(const char* directory, const char* name) {
    // Counts towards stopAfter, but cannot raise abort itself.
    recorder_->lines.push_back("X " + recorder_->Relative(directory, name));
}
