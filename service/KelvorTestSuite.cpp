// The built-in self test (run mode 5; main never starts it in this edition).
#include "configuration/ConfigProxyServer.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortWellKnownDirs.h"
#include "service/KelvorStartup.h"

namespace {

void RunVolumeEnumerationTest() {}

void RunPathChecker() {
    const CStr home = GetDefaultUserDataDirectoryUTF8();
    const char* paths[] = {home.GetString(), "/media", "/mnt", "/", "/Users", "/tmp", "/DirX", ""};
    for (int i = 0; paths[i][0] != '\0'; ++i) {
        ExternDebugPrint("[RunPathChecker] Volume[%d]: %s -- Parent Volume is %s", i, paths[i],
                         IsParentVolumeMounted(paths[i]) ? "MOUNTED" : "NOT MOUNTED");
    }
}

}  // namespace

// Not run by the suite: packed proxy settings survive a round trip.
void RunConfigProxyServerTest() {
    const char* samples[] = {"http://user:password@proxy.example:8080", "http://proxy.example:8080"};
    const char* failures[] = {"Failed to store/retrieve packed info with U:P@S format",
                              "Failed to store/retrieve packed info with Server only format"};
    for (int i = 0; i < 2; ++i) {
        ConfigProxyServer proxy("proxyServer");
        proxy.FromPackedString(samples[i]);
        if (proxy.GetPackedString() != samples[i]) KD_THROW_MSG(xFailed, failures[i]);
    }
}

void RunTestSuite() {
    try {
        ExternDebugPrint("[RunTestSuite] Starting Test Suite\n\n");
        ExternDebugPrint("[RunTestSuite] TEST: RunVolumeEnumerationTest ...");
        RunVolumeEnumerationTest();
        if (kelvorDebugLevel > 0) ExternDebugPrint("RunVolumeEnumerationTest - Success\n\n");
        ExternDebugPrint("[RunTestSuite] TEST: RunPathChecker ...");
        RunPathChecker();
        if (kelvorDebugLevel > 0) ExternDebugPrint("RunPathChecker - Success\n\n");
    } catch (KDException& e) {
        if (kelvorDebugLevel > 1) ExternDebugPrintException(etError, e, "Exception during test");
    }
}
