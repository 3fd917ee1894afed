// The restore task's crash child: restores the named files of "/r" on the
// settings file's disk over a local folder, as a management restore does.
// The test arms a crash point (KD_CRASH_POINT) in its environment; unarmed,
// the child prints "done" after the run and ends with 0 when every file was
// restored, else 1 with what went wrong on stderr.
// Usage: restore_crash_child SETTINGS_FILE TEMP_FOLDER TARGET_FOLDER NAME...
#include <cstdio>
#include <memory>
#include <string>

#include "backup/RestoreTask.h"
#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"
#include "tests/support/stack/KDTestStack.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: restore_crash_child SETTINGS_FILE TEMP_FOLDER TARGET_FOLDER NAME...\n");
        return 2;
    }
    KelvorHTTP::GlobalInit();
    try {
        KDTestStack stack(argv[1], argv[2]);
        auto list = std::make_unique<RestoreFileList>();
        for (int i = 4; i < argc; ++i)
            list->AddRestoreFile((std::string("/r/") + argv[i]).c_str(), (std::string(argv[3]) + "/" + argv[i]).c_str(),
                                 false, false, 0, true, 0, nullptr, false);
        RestoreTaskSettings settings;
        settings.disk = &stack.FormatDisk();
        RestoreTask task(settings);
        task.RunRestore(std::move(list), nullptr);
        std::printf("\ndone\n");
        std::fflush(stdout);
        if (task.ErrorCount() == 0 && task.Count() == argc - 4) return 0;
        std::fprintf(stderr, "restore_crash_child: %d restored, %d failed\n", task.Count(), task.ErrorCount());
    } catch (const KDException& e) {
        std::fprintf(stderr, "restore_crash_child: %d %s\n", static_cast<int>(e.code), e.message.GetString());
    }
    return 1;
}
