#pragma once
// Placeholder until the online check lands: the calls the HTTP client makes.
// Replaced by the real header on merge.

class KelvorOnlineCheck {
public:
    static KelvorOnlineCheck& Instance();
    // Forgets the cached answer; the next question probes again.
    void ExpireCache();
};
