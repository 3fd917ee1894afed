// kelvordiskserver: the daemon. Start-up lives in the service library; this
// file only hands it the disk manager, which sits above the service.
#include "manager/KelvorDiskManager.h"
#include "service/KelvorStartup.h"

int main(int argc, char** argv) {
    KDServiceSeams seams;
    seams.managerFactory = &KelvorDiskManager::CreateManager;
    return KelvorMain(argc, argv, std::move(seams));
}
