#pragma once
// KelvorUpdater: one update check at a time on the thread "UpdateThread". It
// fetches the update feed, compares the first item's version with this build
// and with the version the administrator chose to skip, optionally downloads
// the package into a private directory and verifies its MD5, and reports
// every outcome to an IUpdaterResponse. It installs nothing.
//
// Downloads: the package goes to UpdateDownloadDirectory (0700) under a
// sanitised name; it is written to a new hidden file there (never following
// or replacing anything) and renamed to its name only after its MD5 matched,
// so a partial or corrupt package never sits under the download path. A
// verified package from an earlier check is reused without a transfer.
//
// Ownership: the response is not owned and must outlive the check.
// Thread safety: StartCheck and Shutdown may be called from any thread; the
// rest runs on the updater's thread.
// Failures: none leave the thread; each ends as an OnUpdateMessage warning.

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/MD5Helper.h"
#include "foundation/UniqueFd.h"
#include "network/IUpdaterResponse.h"
#include "network/UpdateDownloadDirectory.h"
#include "network/UpdateFeed.h"

struct HTTPDataReceivedContext;
struct KelvorHTTPResult;

class KelvorUpdater : private AsyncThread {
public:
    static constexpr int kAttempts = 5;
    static constexpr int kFeedTimeout = 60;
    static constexpr int kDownloadTimeout = 20;
    static constexpr int64_t kMaxFeedSize = 4 << 20;

    // downloadDirectory: where packages go (default: the company cache
    // directory followed by "updates/").
    explicit KelvorUpdater(const CStr& downloadDirectory = UpdateDownloadDirectory::DefaultPath());
    ~KelvorUpdater() override;
    KelvorUpdater(const KelvorUpdater&) = delete;
    KelvorUpdater& operator=(const KelvorUpdater&) = delete;

    // Starts a check unless one is running (then does nothing).
    void StartCheck(const CStr& proxy, IUpdaterResponse* response, bool download, int skipVersion);
    // Stops a running check (a download aborts at its next block) and joins it.
    void Shutdown();
    bool CheckRunning() const { return AsyncThreadRunning(); }
    // Waits for a running check to end.
    void WaitForCheck() { WaitForAsyncShutdown(); }

    // The steps of a check, run on the thread (public for tests).
    void UpdateFromFeed();
    void Download();

    const UpdateFeedItem& Item() const { return item_; }
    const CStr& DownloadPath() const { return downloadPath_; }

private:
    void ExecuteAsyncThread() override;
    void Check();
    // The failure as a warning: format holds one %s for the exception's short text.
    void Warn(KDException& e, const char* format);
    // Runs request with the attempt rules of both requests: a 5xx answer with
    // nothing sent is tried again at once, a connection failure with nothing
    // moved after a pause of attempt seconds; another non-2xx answer throws
    // code 9 "xHTTPBadResult".
    void RunWithRetries(const std::function<void(KelvorHTTPResult&)>& request, KelvorHTTPResult& result,
                        const char* what);
    // Streams the package into the open partial file.
    void Transfer(const CStr& host, const CStr& path);
    static void OnFileData(const char* data, int length, const HTTPDataReceivedContext& context);
    static void AbortWhenStopping(void* self);

    std::mutex startLock_;                  // serialises StartCheck
    IUpdaterResponse* response_ = nullptr;  // receiver of the outcome, not owned
    bool download_ = false;                 // download a newer package
    CStr proxyServer_;                      // proxy of both requests, empty for none
    int32_t skipVersion_ = 0;               // the version the administrator skips
    MD5Helper md5_;                         // over the downloaded bytes
    UniqueFd file_;                         // the partial download, invalid between downloads
    UpdateFeedItem item_;                   // the feed's first item
    CStr downloadPath_;                     // where the verified package is or will be
    UpdateDownloadDirectory directory_;     // the private download directory
};
