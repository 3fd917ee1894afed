/*
 * Keeps one process-wide environment behind a mutex and answers variable and user id queries
 * through it, falling back to the system where no function is installed. Readers copy the shared
 * pointer under the lock and use it after release, so a swap never frees an environment still
 * being read.
 */
#include "foundation/KelvorPortEnvironment.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

// The environment in force and the lock that guards swapping it.
struct CurrentEnvironment {
    std::mutex lock;
    std::shared_ptr<const KelvorPortEnvironment> environment = std::make_shared<KelvorPortEnvironment>();
};

CurrentEnvironment& Current() {
    static CurrentEnvironment current;
    return current;
}

std::shared_ptr<const KelvorPortEnvironment> Swap(std::shared_ptr<const KelvorPortEnvironment> next) {
    CurrentEnvironment& current = Current();
    std::lock_guard<std::mutex> lock(current.lock);
    // After the swap, next holds the replaced environment, which is handed back to the caller.
    current.environment.swap(next);
    return next;
}

}  // namespace

std::shared_ptr<const KelvorPortEnvironment> GetPortEnvironment() {
    CurrentEnvironment& current = Current();
    std::lock_guard<std::mutex> lock(current.lock);
    return current.environment;
}

bool PortGetEnvironment(const char* name, CStr& value) {
    const auto environment = GetPortEnvironment();
    // An installed function has the final say: its false is not retried against the process
    // environment.
    if (environment->getEnvironment) return environment->getEnvironment(name, value);
    const char* text = std::getenv(name);
    if (!text) return false;
    value = text;
    return true;
}

unsigned PortEffectiveUserId() {
    const auto environment = GetPortEnvironment();
    return environment->effectiveUserId ? environment->effectiveUserId() : geteuid();
}

ScopedPortEnvironment::ScopedPortEnvironment(KelvorPortEnvironment environment)
    : m_previous(Swap(std::make_shared<const KelvorPortEnvironment>(std::move(environment)))) {}

// Nested scopes must end in reverse order of creation, since each puts back what it replaced.
ScopedPortEnvironment::~ScopedPortEnvironment() { Swap(std::move(m_previous)); }
