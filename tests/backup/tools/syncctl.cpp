// syncctl run <settings.xml> [<local folder> <online-disk folder> [direction]]:
// runs one sync of a folder pair on the settings file's first online disk
// (the advanced disk and its queue on the local object store, as the test
// stack builds them) and prints the run's plan. The pair is the disk's first
// sync folder unless one is given; direction 0 both ways (default), 1 the
// online disk follows, 2 the local folder follows. Exit status 0 when the run
// ended normally, else 1 with the failure on stderr. The store is the one
// the test environment runs ($KD_TEST_ENV_DIR).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "network/KDEndpoints.h"
#include "tests/backup/support/SyncTestBucket.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: syncctl run <settings.xml> [<local folder> <online-disk folder> [0|1|2]]\n");
    return 2;
}

std::shared_ptr<BackupDirectoryConfig> Folder(const KDTestStack& stack, int argc, char** argv) {
    if (argc >= 5) {
        auto folder = std::make_shared<BackupDirectoryConfig>();
        folder->directoryName.Set(argv[3]);
        folder->basePath.Set(argv[4]);
        if (argc >= 6) folder->syncDirection.Set(static_cast<DirectionSetting>(std::atoi(argv[5])));
        return folder;
    }
    for (BackupDirectoryConfig* folder : stack.Bucket().syncConfig.Walk())
        return std::make_shared<BackupDirectoryConfig>(*folder, true);
    return nullptr;
}

int Run(int argc, char** argv) {
    char pattern[] = "/tmp/syncctl-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("syncctl: temporary folder");
        return 1;
    }
    const std::string temp = pattern;
    int status = 1;
    {
        // The service's own endpoint variables name the local store (no test seam runs here).
        const KDTestSwift& swift = KDTestSwift::Get();
        ::setenv("KD_ENDPOINT_S3", swift.S3Host().c_str(), 1);
        ::setenv("KD_EXTRA_CA_FILE", swift.CaFile().c_str(), 1);
        KDEndpoints::Reload();
        KDTestStack stack(argv[2], temp + "/copies");
        const std::shared_ptr<BackupDirectoryConfig> folder = Folder(stack, argc, argv);
        if (!folder) {
            std::fprintf(stderr, "syncctl: the settings name no sync folder and none was given\n");
        } else {
            auto* format = dynamic_cast<KelvorDiskBase*>(&stack.FormatDisk());
            SyncTestBucket owner(stack.Bucket().bucketID.value);
            SyncManager manager(&owner, format, SyncManagerParts{});
            QueuedSyncOperation operation(folder, format, nullptr, false, KDClock::System());
            SyncJob job(operation, manager, stack.Disk(), stack.Bucket().owner, nullptr,
                        stack.Bucket().retryCount.value);
            job.KeepPlan(true);
            try {
                job.Run();
                status = 0;
            } catch (const KDException& e) {
                std::fprintf(stderr, "syncctl: the run failed: %d %s\n", static_cast<int>(e.code),
                             e.message.GetString());
            }
            std::fputs(job.PlanText().c_str(), stdout);
            if (!stack.Drain(std::chrono::minutes(10))) {
                std::fprintf(stderr, "syncctl: the queue did not empty\n");
                status = 1;
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "run") != 0) return Usage();
    try {
        return Run(argc, argv);
    } catch (const KDException& e) {
        std::fprintf(stderr, "syncctl: %d %s\n", static_cast<int>(e.code), e.message.GetString());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "syncctl: %s\n", e.what());
    }
    return 1;
}
