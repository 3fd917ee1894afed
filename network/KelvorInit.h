#pragma once
// Process start-up and clean-up of the lower layers.
//
// KelvorInit: the cryptographic library's thread set-up, then the HTTP
// client's global state; once at process start, before any thread makes
// requests.
// KelvorCleanup: the registered clean-up steps (latest registered first; the
// notification client ends here), the online check's recheck thread, the
// HTTP client's global state, then the cryptographic clean-up; once at
// process end, after the service's own threads have stopped.
//
// Thread safety: registration may come from any thread; KelvorInit and
// KelvorCleanup run on the main thread. Failures: none are thrown; a step
// that throws is reported (debug level above 1) and the others still run.

#include <functional>

void KelvorInit();
void KelvorCleanup();

// A client that must end before the HTTP client's global state goes
// registers its end here. Each step runs once, at the next KelvorCleanup.
void RegisterKelvorCleanupStep(const char* name, std::function<void()> step);
