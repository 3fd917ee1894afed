// Temporary definitions of neighbours that have not landed yet; this file
// goes away when they do.
#include "network/KelvorOnlineCheck.h"
#include "network/RateLimiter.h"

int RateLimiter::WaitFor(int bytes, bool) { return bytes; }

KelvorOnlineCheck& KelvorOnlineCheck::Instance() {
    static KelvorOnlineCheck instance;
    return instance;
}

void KelvorOnlineCheck::ExpireCache() {}


