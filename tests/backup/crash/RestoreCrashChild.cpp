// The restore task's crash child: restores the named files of "/r" on the
// settings file's disk over a local folder, as a management restore does.
// The test arms a crash point (KD_CRASH_POINT) in its environment; unarmed,
// the child prints "done" after the run and ends with 0 when every file was
// restored.
// Usage: restore_crash_child SETTINGS_FILE TEMP_FOLDER TARGET_FOLDER NAME...
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backup/RestoreTask.h"
#include "tests/support/KDTestCrashChild.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

void RunOneRestore(const std::vector<std::string>& arguments) {
    KDTestStack stack(arguments[0], arguments[1]);
    auto list = std::make_unique<RestoreFileList>();
    for (size_t i = 3; i < arguments.size(); ++i)
        list->AddRestoreFile(("/r/" + arguments[i]).c_str(), (arguments[2] + "/" + arguments[i]).c_str(), false, false,
                             0, true, 0, nullptr, false);
    RestoreTaskSettings settings;
    settings.disk = &stack.FormatDisk();
    RestoreTask task(settings);
    task.RunRestore(std::move(list), nullptr);
    EXPECT_EQ(task.ErrorCount(), 0);
    EXPECT_EQ(task.Count(), static_cast<int>(arguments.size() - 3));
    std::printf("\ndone\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    return RunCrashChildMain(argc, argv, 4, "restore_crash_child SETTINGS_FILE TEMP_FOLDER TARGET_FOLDER NAME...",
                             RunOneRestore);
}
