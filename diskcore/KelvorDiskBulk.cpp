// The bulk disk's set-up and settings: its requests, rate limits, tickets,
// the copy pool's life, placeholder objects and new directories in the cache.
#include "diskcore/KelvorDiskBulk.h"

#include <algorithm>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/FileCache.h"
#include "foundation/KRandom.h"
#include "network/BaseStorageRequest.h"
#include "network/KelvorServerRequest.h"

namespace {
constexpr int kMaxCopyWorkers = 10;
constexpr unsigned kPoolShutdownMs = 30000;
constexpr int64_t kPlaceholderBytes = 16;
}  // namespace

KelvorDiskBulk::KelvorDiskBulk(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : KelvorDiskBase(std::move(clock), onlineCheck) {
    // Each worker gets this object as its argument and takes its jobs from copyQueue_, so the
    // queue and the pool have to live equally long.
    copyPool_.Init(0, kMaxCopyWorkers, CopyFileReader, this);
}

// Workers reach this object through their argument: none may outlive it.
KelvorDiskBulk::~KelvorDiskBulk() { copyPool_.Shutdown(kPoolShutdownMs); }

// Has to come before SetRateLimiter: that method skips a null request and keeps no copy of the
// pair, so a limiter passed earlier would reach neither request.
void KelvorDiskBulk::SetRequestObjects(BaseStorageRequest* storage, KelvorServerRequest* plusServer) {
    storageRequest_ = storage;
    plusServerRequest_ = plusServer;
}

void KelvorDiskBulk::SetRateLimiter(RateLimiterPair* pair) {
    if (storageRequest_ != nullptr) storageRequest_->SetRateLimiter(pair);
    if (plusServerRequest_ != nullptr) plusServerRequest_->SetRateLimiter(pair);
}

void KelvorDiskBulk::UpdateLoginTicket() {
    // The ticket is held by the owner, not by the bucket's own settings; without an owner the
    // request keeps the ticket it has.
    if (plusServerRequest_ == nullptr || runningConfiguration_ == nullptr || runningConfiguration_->owner == nullptr)
        return;
    plusServerRequest_->SetLoginTicket(runningConfiguration_->owner->loginTicket.value);
}

void KelvorDiskBulk::UpdateKelvorServer() {
    if (plusServerRequest_ == nullptr || runningConfiguration_ == nullptr) return;
    plusServerRequest_->SetPlusServer(runningConfiguration_->plusServer.value);
}

void KelvorDiskBulk::Shutdown() {
    // Set first, so that RequestWaitsStopped answers true and new slow copies are refused while
    // the base and then the pool shut down; a worker still pausing between attempts would hold up
    // the pool's wait.
    stopped_ = true;
    KelvorDiskBase::Shutdown();
    copyPool_.Shutdown(kPoolShutdownMs);
}

// settings must not be null and must stay alive afterwards, since the pointer is kept and
// NetworkReadObject reads retryCount through it. Values go out only when marked as modified;
// without an owner the proxy, SSL and ticket steps are skipped, while cache sizes, intervals and
// keys still apply.
void KelvorDiskBulk::Reconfigure(BucketConfig* settings) {
    runningConfiguration_ = settings;
    GlobalConfig* service = settings->owner;
    if (service != nullptr && service->proxyServer.Modified()) {
        const CStr proxy = service->proxyServer.GetPackedString();
        if (storageRequest_ != nullptr) storageRequest_->SetProxyServer(proxy);
        if (plusServerRequest_ != nullptr) plusServerRequest_->SetProxyServer(proxy);
    }
    if (service != nullptr && service->useSSL.Modified() && storageRequest_ != nullptr)
        storageRequest_->SetUseSSL(service->useSSL.value);
    if (settings->cacheCheckInterval.Modified()) {
        const int interval = settings->cacheCheckInterval.value;
        // An interval of -1 is passed on as -1 in both arguments; any other interval goes with 10
        // as the second one.
        directoryCache_->SetCacheCheckInterval(interval, interval == -1 ? -1 : 10);
        fileCache_->SetCacheCheckInterval(interval);
    }
    if (service != nullptr && service->loginTicket.Modified() && plusServerRequest_ != nullptr)
        plusServerRequest_->SetLoginTicket(service->loginTicket.value);
    if (settings->maxCacheSize.Modified())
        fileCache_->SetMaxCacheSize(FileCache::MaxCacheBytesFromSetting(settings->maxCacheSize.value));
    if (settings->encryptionKey.Modified() || settings->decryptionKeys.Modified()) SetupKeyManager();
}

// Answers false once nothing remains, which ends the upload. With 16 bytes remaining and a maximum
// of 10, the calls give 10 bytes, then 6, then false.
bool GetRandomPlaceholderData(char* buffer, int* length, int maximum, void* remaining) {
    auto* left = static_cast<int64_t*>(remaining);
    if (*left <= 0) return false;
    const int count = int(std::min<int64_t>(maximum, *left));
    GetRandomBytes(reinterpret_cast<unsigned char*>(buffer), size_t(count));
    *length = count;
    *left -= count;
    return true;
}

void KelvorDiskBulk::WritePlaceholderFile(const char* objectName, CStr& etag) {
    try {
        // The callback counts this local down while WriteFile runs, so it starts at the same size
        // that is announced to the request.
        int64_t remaining = kPlaceholderBytes;
        storageRequest_->WriteFile(objectName, kPlaceholderBytes, GetRandomPlaceholderData, &remaining, false, nullptr,
                                   &etag);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void KelvorDiskBulk::AddNewDirectoryToCache(DirectoryEntry* entry, const char* etag) {
    try {
        // The parent's cached listing is updated first; if that throws, the directory itself is
        // not added.
        directoryCache_->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(entry->path, false), entry);
        directoryCache_->AddNewDirectory(entry->path, etag);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
