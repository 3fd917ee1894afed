/*
 * Keeps one parsed options document in memory and answers lookups from it. A lookup decides
 * whether the document is missing or too old, LoadLocked then fetches and parses it, and Fetch
 * makes the requests on a transport created for that load. Errors travel as KDException from Fetch
 * to LoadLocked and stop there, so a lookup learns of a failure only through loaded_.
 */
#include "network/ServerSideSettings.h"

#include "foundation/KDebugLog.h"

ServerSideSettings::ServerSideSettings(HostFactory hostFactory, std::shared_ptr<KDClock> clock)
    : hostFactory_(std::move(hostFactory)), clock_(std::move(clock)) {
    if (!hostFactory_) hostFactory_ = [] { return OnlineCheckHost::CreateHTTP(); };
}

ServerSideSettings& ServerSideSettings::Instance() {
    static ServerSideSettings instance;
    return instance;
}

bool ServerSideSettings::IsLoaded() const {
    std::lock_guard<std::mutex> lock(lock_);
    return loaded_;
}

CStr ServerSideSettings::GetSetting(const char* name, const char* defaultValue, const char* proxy, int maxAge) {
    std::lock_guard<std::mutex> lock(lock_);
    // With maxAge 60, a document loaded at second 100 still serves at 160 and is fetched again at
    // 161. If that fetch fails, loaded_ and loadTime_ keep their values, so the old document
    // answers and the next such lookup tries again.
    if (!loaded_ || (maxAge != -1 && clock_->MonotonicSeconds() - loadTime_ > maxAge)) LoadLocked(proxy);
    if (!loaded_) return CStr(defaultValue);
    const CStr path = CStr::FormatStatic("options\\%s", name);
    const KXMLElement* element = document_.GetElementByPath(path.GetString());
    return CStr(element ? element->GetData() : defaultValue);
}

void ServerSideSettings::LoadSettings(const char* proxy) {
    std::lock_guard<std::mutex> lock(lock_);
    LoadLocked(proxy);
}

void ServerSideSettings::LoadLocked(const char* proxy) {
    try {
        const CStr body = Fetch(proxy);
        // A document that does not parse leaves what the parser built, which
        // lookups then search (usually finding nothing).
        document_.ParseDocument(body.GetString(), body.GetLength(), false);
        loaded_ = true;
        loadTime_ = clock_->MonotonicSeconds();
    } catch (KDException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        Report(e);
    }
}

CStr ServerSideSettings::Fetch(const char* proxy) {
    const std::unique_ptr<OnlineCheckHost> host = hostFactory_();
    for (int attempt = 0;; ++attempt) {
        const bool retryable = attempt < Attempts - 1;
        try {
            OnlineCheckAnswer answer = host->Get(proxy, Path, TimeoutSeconds);
            // A 5xx answer is retried at once, without the wait that follows a connection failure.
            if (answer.status >= 500 && answer.status <= 599 && retryable) continue;
            if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
            throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult",
                              "Failed to load backend settings file", answer.status, answer.headers.GetString(),
                              answer.body.GetString());
        } catch (const KDException& e) {
            if (!retryable || !e.IsConnectionException()) throw;
            // The waits after attempts 0 to 3 are 0, 1, 2 and 3 seconds; attempt 4 rethrows
            // instead.
            clock_->SleepMs(int64_t(attempt) * 1000);
        }
    }
}

void ServerSideSettings::Report(const KDException& e) {
    const int level = kelvorDebugLevel.load();
    // Level 4 reports failures other than connection ones; level 5 and up reports both.
    if (level > 4 || (level > 3 && !e.IsConnectionException())) {
        ExternDebugPrintException(etWarning, e, "Failed to load backend settings file");
    }
}
