// Attempts with random back-off.
#include <algorithm>
#include <random>

#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"

namespace {

// Repeats a request after failures that may pass, with random pauses between the attempts. The
// request function must fill the same result that is passed in, because the loop decides by its
// status and byte counts. A connection exception is retried only if no body byte has moved; a
// returned answer is retried if WorthAnotherAttempt agrees.
constexpr int kFirstDelayMs = 1000;
constexpr int kMaxDelayMs = 5000;

bool WorthAnotherAttempt(const KelvorHTTPResult& result, int attempt, const std::function<bool(int)>& shouldRetry) {
    if (result.status >= 500 && result.status <= 599 && result.bytesSent == 0) return true;
    return shouldRetry && shouldRetry(attempt);
}

}  // namespace

void KelvorHTTP::MakeRequestWithRetry(const std::function<void()>& request, KelvorHTTPResult& result,
                                      uint8_t maxRetries, const std::function<bool(int)>& shouldRetry, KDClock& clock,
                                      const std::function<bool()>& stopRequested) {
    std::random_device seed;
    std::mt19937 random(seed());
    int delay = kFirstDelayMs;
    // maxRetries counts the repeats: 3 allows four calls, 0 just one.
    for (int attempt = 0; attempt <= maxRetries; ++attempt) {
        if (attempt > 0) {
            // The last pause widens the next range: after 1000 it is 1000 to 3000; after 2500 it
            // is 1000 to 7500, cut to 5000.
            delay = std::min(kMaxDelayMs, std::uniform_int_distribution<int>(kFirstDelayMs, 3 * delay)(random));
            // A stop does not wait out the pause: the attempts end here.
            if (!clock.SleepMs(delay, stopRequested))
                KD_THROW(xOperationAborted, "Stopped before attempt %d of the request", attempt + 1);
        }
        try {
            request();
        } catch (const KDException& e) {
            const bool nothingMoved = result.bytesSent == 0 && result.bytesReceived == 0;
            if (e.IsConnectionException() && attempt < maxRetries && nothingMoved) continue;
            KD_RETHROW(e);
        }
        // When the attempts run out, the last answer is returned as it is, even a 503.
        if (attempt == maxRetries || !WorthAnotherAttempt(result, attempt, shouldRetry)) return;
    }
}
