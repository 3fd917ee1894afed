#include "network/KelvorInit.h"

#include <mutex>
#include <utility>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KCryptoThreads.h"
#include "foundation/KDebugLog.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorOnlineCheck.h"

namespace {

struct CleanupStep {
    CStr name;                  // for the report of a failing step
    std::function<void()> run;  // the step itself
};

// The steps waiting for the next clean-up, in registration order.
class CleanupSteps {
public:
    void Add(const char* name, std::function<void()> step) {
        std::lock_guard<std::mutex> lock(lock_);
        steps_.push_back({CStr(name), std::move(step)});
    }
    std::vector<CleanupStep> Take() {
        std::lock_guard<std::mutex> lock(lock_);
        return std::exchange(steps_, {});
    }

private:
    std::mutex lock_;                 // guards steps_
    std::vector<CleanupStep> steps_;  // registered and not yet run
};

CleanupSteps& Steps() {
    static CleanupSteps* const steps = new CleanupSteps();  // used until the very end of the process
    return *steps;
}

void RunStep(const CleanupStep& step) {
    try {
        step.run();
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 1) {
            ExternDebugPrintException(etError, e, "Clean-up step %s failed", step.name);
        }
    } catch (...) {
        if (kelvorDebugLevel > 1) ExternDebugPrint("Clean-up step %s failed", step.name);
    }
}

}  // namespace

void RegisterKelvorCleanupStep(const char* name, std::function<void()> step) { Steps().Add(name, std::move(step)); }

void KelvorInit() {
    CRYPTO_thread_setup();
    KelvorHTTP::GlobalInit();
}

void KelvorCleanup() {
    std::vector<CleanupStep> steps = Steps().Take();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) RunStep(*it);
    // Its probes use the HTTP client, whose global state goes next.
    KelvorOnlineCheck::Instance().StopRecheckThread();
    KelvorHTTP::GlobalFree();
    CRYPTO_thread_cleanup();
}
