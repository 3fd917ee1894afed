/*
 * Runs an update check from feed to verdict on a background thread. StartCheck stores the settings
 * and starts the thread; Check then reads the feed into item_, compares versions and, when asked
 * to, downloads the package, reporting the outcome to the response object. Both requests go
 * through RunWithRetries and are broken off by an exception once shutdown is requested. Package
 * bytes pass through OnFileData, which writes them to file_ and feeds md5_; Download renames the
 * file only when that hash matches. StartCheck sets its fields only while no check thread runs,
 * since the thread reads them without a lock.
 */
#include "network/KelvorUpdater.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDExceptionText.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMachineKey.h"
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"

namespace {

constexpr int kLastRetriedAttempt = KelvorUpdater::kAttempts - 2;  // attempts 0 to 3 may be retried

// With no byte sent or received and no body, repeating the request cannot double anything, such as
// data already written to the partial file.
bool NothingMoved(const KelvorHTTPResult& result) {
    return result.bytesSent == 0 && result.bytesReceived == 0 && result.body.IsEmpty();
}

// The hidden name a package is written under until its MD5 matched.
CStr PartialName(const CStr& name) { return CStr(".") + name + ".part"; }

}  // namespace

KelvorUpdater::KelvorUpdater(const CStr& downloadDirectory)
    : AsyncThread("UpdateThread"), directory_(downloadDirectory) {}

// The thread uses this object's members, so it has to be joined before they are destroyed; the
// base class destructor would run only after that.
KelvorUpdater::~KelvorUpdater() { ShutdownAndWait(); }

void KelvorUpdater::StartCheck(const CStr& proxy, IUpdaterResponse* response, bool download, int skipVersion) {
    std::lock_guard<std::mutex> guard(startLock_);
    // Must come before the fields are written, or a running check would see its settings change.
    if (AsyncThreadRunning()) return;
    WaitForAsyncShutdown();  // the finished thread of the last check
    proxyServer_ = proxy;
    response_ = response;
    download_ = download;
    skipVersion_ = skipVersion;
    StartAsyncThread(false);
}

void KelvorUpdater::Shutdown() { ShutdownAndWait(); }

void KelvorUpdater::ExecuteAsyncThread() {
    if (response_ == nullptr) return;
    Check();
}

void KelvorUpdater::Check() {
    try {
        UpdateFromFeed();
    } catch (KDException& e) {
        if (!ShutdownRequested()) Warn(e, "There was an error processing the update feed:\n%s");
        return;
    }
    if (ShutdownRequested()) return;
    const int32_t version = item_.version;
    // A skip covers that version and older ones: with skipVersion_ 120, feed version 120 is passed
    // over and 121 is offered if it is newer than this build.
    if (version <= kUpdateThisVersion || skipVersion_ >= version) {
        if (kelvorDebugLevel.load() > 0)
            ExternDebugPrint("Updater ignoring version=%d (%s)", version, item_.shortVersion.GetString());
        response_->OnUpdateMessage(
            etInformational, skipVersion_ < version ? CStr("Kelvor Disk Vantrel is up to date!")
                                                    : CStr("Kelvor Disk Vantrel is set to skip the current update"));
        return;
    }
    if (!download_) {
        response_->OnUpdateAvailable(version, item_.title, item_.url, CStr());
        return;
    }
    response_->OnUpdateMessage(
        etInformational,
        CStr::FormatStatic(
            "Kelvor Disk Vantrel is downloading version %s.  You will be prompted when it is ready to install.",
            item_.shortVersion.GetString()));
    try {
        Download();
    } catch (KDException& e) {
        if (ShutdownRequested()) return;
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "Error downloading software update");
        Warn(e, "An error ocurred while downloading the update:\n%s");
        return;
    }
    if (ShutdownRequested()) return;
    response_->OnUpdateAvailable(version, item_.title, item_.url, downloadPath_);
}

void KelvorUpdater::Warn(KDException& e, const char* format) {
    e.AddStackTrace(__FILE__, __LINE__, "");
    const CStr basic = FormatExceptionBasic(&e);
    response_->OnUpdateMessage(etWarning, CStr::FormatStatic(format, basic.GetString()));
}

// The attempts share result, and it is read after a failure as well, which is how NothingMoved can
// judge a request that threw.
void KelvorUpdater::RunWithRetries(const std::function<void(KelvorHTTPResult&)>& request, KelvorHTTPResult& result,
                                   const char* what) {
    for (int attempt = 0;; ++attempt) {
        try {
            request(result);
        } catch (KDException& e) {
            // The shutdown check also keeps an aborted request from being started again.
            if (attempt <= kLastRetriedAttempt && e.IsConnectionException() && NothingMoved(result) &&
                !ShutdownRequested()) {
                // Grows with the attempt: no pause after attempt 0, then 1, 2 and 3 seconds; a
                // failure of attempt 4 is rethrown.
                BackgroundSleepMs(attempt * 1000L);
                continue;
            }
            KD_RETHROW(e);
        }
        if (result.status >= 500 && result.status <= 599 && attempt <= kLastRetriedAttempt && result.bytesSent == 0)
            continue;
        if (!result.IsSuccess())
            throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", what, result.status,
                              result.headers, result.body);
        return;
    }
}

// Handed to the client as a callback for both requests; throwing is the way to break off a
// transfer from inside it.
void KelvorUpdater::AbortWhenStopping(void* self) {
    if (static_cast<KelvorUpdater*>(self)->ShutdownRequested())
        KD_THROW_MSG(xOperationAborted, "Updater asked to exit");
}

void KelvorUpdater::UpdateFromFeed() {
    KelvorHTTP http;
    http.SetProxyServer(proxyServer_);
    http.SetMaxStringBody(kMaxFeedSize);
    const CStr host = KDEndpoints::Get(KDEndpoint::UpdateFeed);
    const CStr path = UpdateCheckPath(GetMachineKey());
    KelvorHTTPResult result;
    RunWithRetries(
        [&](KelvorHTTPResult& r) {
            http.MakeRequest(r, true, hvGet, host, path, nullptr, kFeedTimeout, nullptr, nullptr, nullptr, nullptr, -1,
                             nullptr, 0, false, nullptr, nullptr, AbortWhenStopping, this, 0);
        },
        result, "Update feed request failed");
    if (kelvorDebugLevel.load() > 4)
        ExternDebugPrint("[KelvorUpdater::UpdateFromFeed] UPDATE CHECK RESULT:\nHEADERS:\n%s\nBODY:\n%s\n",
                         result.headers.GetString(), result.body.GetString());
    // Reached only after a successful answer; if parsing throws, item_ keeps its earlier value.
    item_ = ParseUpdateFeed(result.body.GetString(), result.body.GetLength());
}

void KelvorUpdater::Download() {
    CStr host;
    CStr path;
    bool https = true;
    if (!KelvorHTTP::SplitURL(item_.url, host, path, https) || !IsValidEndpointHost(host.GetString()))
        KD_THROW_MSG(xXMLParseFailed, "Error parsing update download URL.");
    const CStr name = UpdateDownloadDirectory::SafeFileName(path);
    directory_.Open();
    // Set before a verified package is known to be there, for use in messages; Check passes it on
    // only after Download returns.
    downloadPath_ = directory_.PathOf(name);
    if (directory_.Exists(name)) {
        if (directory_.HoldsFileWithMD5(name, item_.expectedMD5, md5_)) return;  // verified by an earlier check
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Updater found existing file (%s) but MD5 does not match.  Deleting.",
                             downloadPath_.GetString());
        directory_.Remove(name);
    }
    if (kelvorDebugLevel.load() > 0)
        ExternDebugPrint("Updater downloading version=%d (%s) to %s", item_.version, item_.shortVersion.GetString(),
                         downloadPath_.GetString());
    const CStr partial = PartialName(name);
    directory_.Remove(partial);  // left by a check that was cut off
    file_ = directory_.CreateExclusive(partial);
    // The hash may still hold data from an earlier download or file check.
    md5_.Reset();
    try {
        Transfer(host, path);
    } catch (KDException& e) {
        // The descriptor is closed before the name is removed.
        file_.Reset();
        directory_.Remove(partial);
        KD_RETHROW(e);
    }
    const bool synced = FileSystemCalls::Current().Fsync(file_.Get()) == 0;
    // Close stands first in the expression so that it runs even when the sync failed.
    const bool closed = file_.Close() == 0 && synced;
    // After a failed sync or close the hash is not finalised, and the error thrown names the write
    // rather than a mismatch.
    if (!closed || md5_.FinalizeHashHex().CompareNoCase(item_.expectedMD5) != 0) {
        directory_.Remove(partial);
        if (!closed) KD_THROW(xFileWriteFailed, "Error writing update file %s", downloadPath_.GetString());
        KD_THROW_MSG(xUpdateFailed, "MD5 mismatch on downloaded update");
    }
    // The last step, so a file gets its final name only after it was synced, closed and matched
    // against its MD5.
    directory_.Rename(partial, name);
}

void KelvorUpdater::Transfer(const CStr& host, const CStr& path) {
    KelvorHTTP http;
    http.SetProxyServer(proxyServer_);
    KelvorHTTPResult result;
    RunWithRetries(
        [&](KelvorHTTPResult& r) {
            // The download always goes over HTTPS, whatever the feed's URL says.
            http.Stream(r, true, host, path, nullptr, 0, OnFileData, nullptr, this, AbortWhenStopping, this,
                        kDownloadTimeout);
        },
        result, "Update download failed");
}

void KelvorUpdater::OnFileData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* self = static_cast<KelvorUpdater*>(context.userData);
    if (self->ShutdownRequested()) KD_THROW_MSG(xOperationAborted, "Updater asked to exit");
    // Thrown from the callback, a failed write ends the transfer and leads Download to remove the
    // partial file.
    if (length > 0 && !WriteAll(self->file_.Get(), data, static_cast<size_t>(length)))
        KD_THROW(xFileWriteFailed, "Error writing update file %s (%s)", self->downloadPath_.GetString(),
                 strerror(errno));
    // Comes after the write, so the hash covers only bytes that were written.
    self->md5_.UpdateHash(data, length);
}
