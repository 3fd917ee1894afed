#pragma once
// ServerSideSettings: the options document ("/options.txt" on the online-check
// host) for the life of the process: a few server-side values (the gateway and
// signing hosts, the number of plus servers, switches of server-side
// features), each looked up by name with the caller's built-in default.
//
// The document is fetched on the first lookup; with the callers' maximum age
// -1 a fetched document is kept until exit. A failed fetch leaves nothing
// loaded, so the next lookup tries again (up to 5 requests and 6 s of waiting).
//
// It sits with the network clients rather than the settings because it needs
// the HTTP client, which the settings layer below may not use.
//
// Thread safety: any thread may look up. lock_ serialises loads and lookups,
// and is held across a load: lookups wait for a load in progress rather than
// start a second one.
// Failures: none are thrown; every failure yields the caller's default.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "network/OnlineCheckHost.h"

class ServerSideSettings {
public:
    static constexpr int Attempts = 5;
    static constexpr int TimeoutSeconds = 20;
    static constexpr const char* Path = "/options.txt";

    // Makes the transport of one load.
    using HostFactory = std::function<std::unique_ptr<OnlineCheckHost>()>;

    // hostFactory null: the real host.
    explicit ServerSideSettings(HostFactory hostFactory = nullptr, std::shared_ptr<KDClock> clock = KDClock::System());
    ServerSideSettings(const ServerSideSettings&) = delete;
    ServerSideSettings& operator=(const ServerSideSettings&) = delete;

    // The process's instance.
    static ServerSideSettings& Instance();

    // The text of the option name (the element "options\name", names compared
    // ignoring case; an empty element gives the empty text), or defaultValue
    // when nothing is loaded or the document lacks it. Loads first when nothing
    // is loaded, or when maxAge is not -1 and the document is older than
    // maxAge seconds. proxy: KelvorHTTP's form, null for none.
    CStr GetSetting(const char* name, const char* defaultValue, const char* proxy, int maxAge);

    // Fetches and parses the document; on failure keeps what was loaded and
    // reports the failure to the debug log. Never throws.
    void LoadSettings(const char* proxy);

    bool IsLoaded() const;

private:
    void LoadLocked(const char* proxy);  // REQUIRES lock_
    CStr Fetch(const char* proxy);       // throws KDException
    static void Report(const KDException& e);

    HostFactory hostFactory_;               // transport of each load
    const std::shared_ptr<KDClock> clock_;  // waits between attempts, age of the document
    mutable std::mutex lock_;               // guards the fields below; held across a load
    KXMLDoc document_;                      // the last document fetched
    bool loaded_ = false;                   // a fetch succeeded
    int64_t loadTime_ = 0;                  // monotonic seconds of that fetch
};
