#include "foundation/KCrashPoint.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct ArmedPoint {
    ArmedPoint() {
        const char* armed = getenv("KD_CRASH_POINT");
        if (!armed || !*armed) return;
        name = armed;
        const size_t colon = name.find(':');
        if (colon != std::string::npos) {
            skip = strtol(name.c_str() + colon + 1, nullptr, 10);
            name.resize(colon);
        }
    }
    std::string name;             // empty: nothing armed
    long skip = 0;                // passes that go by before the kill
    std::atomic<long> passes{0};  // passes of the armed point so far
};

}  // namespace

void CrashPoint(const char* name) {
    static ArmedPoint armed;
    if (armed.name.empty() || armed.name != name) return;
    if (armed.passes.fetch_add(1) >= armed.skip) raise(SIGKILL);
}
