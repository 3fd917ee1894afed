// The client object: global start, user agent, proxy text and the kept handle.
#include "network/KelvorHTTP.h"

#include <curl/curl.h>

#include <mutex>

#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortDistro.h"
#include "network/KDTrustStore.h"

namespace {

constexpr char kProductName[] = "Kelvor Disk Vantrel";
constexpr int kBuildNumber = 110;
constexpr unsigned kMaxUserAgent = 127;

// The distribution's description, computed once per process.
CStr DescribeOS() {
    static std::once_flag once;
    static CStr description;
    // If an exception left this function, call_once would count the run as not done and repeat it
    // on the next call. Catching it here keeps it to one attempt, with an empty description on
    // failure.
    std::call_once(once, [] {
        try {
            description = GetLinuxDistroInfo();
        } catch (const KDException&) {
            if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Unexpected exception caught in DescribeOS()");
        }
    });
    return description;
}

}  // namespace

void CurlEasyCleanup::operator()(void* handle) const { curl_easy_cleanup(handle); }

// The trust store is loaded after libcurl's start, and GlobalFree undoes the two in reverse order.
void KelvorHTTP::GlobalInit() {
    curl_global_init(CURL_GLOBAL_ALL);
    KDTrustStore::Preload();
}

void KelvorHTTP::GlobalFree() {
    KDTrustStore::Free();
    curl_global_cleanup();
}

KelvorHTTP::KelvorHTTP() {
    // On a 64-bit system the text ends in "64-bit", since a pointer has 8 bytes of 8 bits.
    userAgent_ = CStr::FormatStatic("%s HTTP/%d (%s %ld-bit)", kProductName, kBuildNumber, DescribeOS(),
                                    long(sizeof(void*) * 8));
    if (userAgent_.GetLength() > kMaxUserAgent) userAgent_.TruncateAt(kMaxUserAgent);
}

KelvorHTTP::~KelvorHTTP() { SetKeepAlive(false); }

void KelvorHTTP::SetKeepAlive(bool keep) {
    keepAlive_ = keep;
    if (!keep) {
        KAutoMutex guard(&keepAliveLock_);
        keptHandle_.reset();
    }
}

// The text is parsed before SetProxy takes the lock, so a parse failure leaves the old proxy in
// place.
void KelvorHTTP::SetProxyServer(const char* proxy) { SetProxy(ProxySetting::FromText(proxy)); }

void KelvorHTTP::SetProxy(const ProxySetting& proxy) {
    KAutoMutex guard(&keepAliveLock_);
    proxy_ = proxy;
}

CStr KelvorHTTP::GetProxyServer() { return GetProxy().ToText(); }

// Returns a copy made under the lock, so a later SetProxy cannot change it in the caller's hands.
ProxySetting KelvorHTTP::GetProxy() {
    KAutoMutex guard(&keepAliveLock_);
    return proxy_;
}

CurlHandle KelvorHTTP::GetConnection() {
    if (keepAlive_) {
        KAutoMutex guard(&keepAliveLock_);
        // Moving the handle out leaves the slot empty, so a second request running at the same
        // time gets a handle of its own. An easy handle must not be used by two threads at once.
        if (keptHandle_) return std::move(keptHandle_);
    }
    CurlHandle handle(curl_easy_init());
    if (!handle) KD_THROW_MSG(xFailed, "Failed to create an HTTP handle");
    return handle;
}

void KelvorHTTP::ReleaseConnection(CurlHandle handle, bool usable) {
    if (!keepAlive_ || !usable) return;  // the handle closes its connections as it goes
    // Reset drops the options but keeps the connection cache.
    curl_easy_reset(handle.get());
    // Declared outside the block so that a displaced handle is closed after the lock is released.
    // Closing can take time on the network, and other requests would have to wait for it.
    CurlHandle previous;
    {
        KAutoMutex guard(&keepAliveLock_);
        previous = std::move(keptHandle_);
        keptHandle_ = std::move(handle);
    }
}
