#pragma once
// Test-wide endpoint settings: every endpoint of the maker's services and
// of the object stores points at a closed loopback port unless a test says
// otherwise, so nothing a test triggers (an online recheck after a failed
// transfer, say) ever leaves the machine. Values come from this table
// through the platform's environment seam, never the process environment.

#include <string>

#include "network/KDEndpoints.h"

class LoopbackEndpoints {
public:
    static constexpr const char* ClosedPort = "127.0.0.1:9";

    // Sets one entry (KDEndpoint::ExtraCaFile included) and reloads the table.
    static void Set(KDEndpoint which, const std::string& value);
    // Back to the loopback defaults (no extra CA) and reloads.
    static void ResetAll();
};
