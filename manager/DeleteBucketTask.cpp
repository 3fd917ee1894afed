/*
 * Empties an online disk through one storage request by walking the same listing twice, first to
 * count and then to delete. DeleteBucket fills the fields and starts the thread, which runs Pass
 * for both walks; the listing calls OnListedObject, and HandleObject counts or deletes according
 * to counting_. A false result on that path means a stop and unwinds the thread quietly, while
 * exceptions carry failures up to ExecuteAsyncThread.
 */
#include "manager/DeleteBucketTask.h"

#include <cstring>

#include "configuration/BucketNames.h"
#include "configuration/ConfigProxyServer.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/OperationReport.h"
#include "diskformats/ProviderSetup.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/KelvorOnlineCheck.h"
#include "network/S3Request.h"

namespace {

constexpr int kListPageSize = 1000;  // names per listing page

std::unique_ptr<BaseStorageRequest> NewS3Request(const char* accessKey, const char* secretKey,
                                                 const ConfigProxyServer* proxy) {
    auto request = std::make_unique<S3Request>();
    if (proxy != nullptr) request->SetProxyServer(proxy->GetPackedString().GetString());
    request->SetUseSSL(true);
    request->SetAccessKeys(accessKey, secretKey);
    return request;
}

}  // namespace

DeleteBucketTask::DeleteBucketTask(Parts parts)
    : AsyncThread("DeleteBucketTask"),
      clock_(parts.clock ? std::move(parts.clock) : KDClock::System()),
      onlineCheck_(parts.onlineCheck),
      makeStorage_(std::move(parts.storage)),
      operationID_(int(ActiveOperation::AllocateOperationID())) {}

DeleteBucketTask::~DeleteBucketTask() { ShutdownAndWait(); }

void DeleteBucketTask::DeleteBucket(const char* accessKey, const char* secretKey, const char* bucketName,
                                    const ConfigProxyServer* proxy) {
    try {
        const CStr name(bucketName ? bucketName : "");
        // Only what the text names is deleted: no empty, absolute or ".." names.
        CheckBucketText(name);
        startTime_ = Now();
        bucketName_ = name;
        folderDisk_ = std::strchr(name.GetString(), '/') != nullptr;
        displayName_ = BucketNameToDisplayName(name.GetString(), accessKey, atAmazonPersonal);
        storage_ = makeStorage_ ? makeStorage_() : NewS3Request(accessKey, secretKey, proxy);
        storage_->SetClock(clock_);
        storage_->SetStopRequested([this] { return Stopped(); });
        storage_->SetBucket(name.GetString(), storage_->IsBucketUS(name.GetString()));
        // The thread and the progress report read storage_, folderDisk_ and displayName_ without a
        // lock, so these must be set before the start.
        if (const int error = StartAsyncThread())
            KD_THROW(xFailed, "Failed to start the online disk deletion (%d)", error);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void DeleteBucketTask::GetActiveOperation(OperationReport* report) {
    if (report == nullptr || !AsyncThreadRunning()) return;
    report->AddEntry(OperationType::DeleteBucket, operationID_, displayName_.GetString(), counted_.load(),
                     int32_t(Now() - startTime_.load()), deleted_.load());
}

void DeleteBucketTask::ExecuteAsyncThread() {
    try {
        if (!Pass(true)) return;
        // The elapsed time in the progress row restarts for the deleting pass.
        startTime_ = Now();
        if (!Pass(false)) return;
        // A folder disk shares its bucket with other online disks.
        if (!folderDisk_ && !DeleteEmptyBucket()) return;
        completed_ = true;
    } catch (KDException& e) {
        // A non-retriable exception after a stop counts as a cancel: failed_ stays false and
        // nothing is reported.
        if (Stopped() && e.IsNonRetriableException()) return;
        failed_ = true;
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrintException(etError, e, "Error occurred while deleting online disk");
    }
}

// Lists until the marker comes back empty. Only consecutive unanswered calls add up: the eleventh
// in a row is thrown on, any other failure at once.
bool DeleteBucketTask::Pass(bool counting) {
    counting_ = counting;
    CStr marker;
    int failures = 0;
    for (;;) {
        if (Stopped()) return false;
        const CStr from(marker);
        const int countedBefore = counted_.load();
        try {
            storage_->GetObjectListCB("", &DeleteBucketTask::OnListedObject, this, &marker, kListPageSize, nullptr);
        } catch (KDException& e) {
            // A page lost with the network is asked again from where the
            // call began; what it counted is counted again.
            if (!e.IsUnansweredException() || ++failures >= ObjectDeleteAttempts || Stopped()) KD_RETHROW(e);
            if (!WaitForOnline(true)) return false;
            marker = from;
            // With 2000 counted before the call and 400 during it, the repeat starts from 2000
            // again. deleted_ is not taken back, because those deletions did happen.
            if (counting) counted_ = countedBefore;
            continue;
        }
        failures = 0;
        if (marker.IsEmpty()) return !Stopped();
    }
}

bool DeleteBucketTask::OnListedObject(FoundObjectType type, const char* name, int64_t, int64_t, const char*,
                                      void* self) {
    if (type == fotCommonPrefix) return true;
    return static_cast<DeleteBucketTask*>(self)->HandleObject(name);
}

// False ends the listing early. The online check may answer from its cache here, as it is asked
// once per object.
bool DeleteBucketTask::HandleObject(const char* name) {
    if (Stopped() || !WaitForOnline(false)) return false;
    if (counting_) {
        ++counted_;
        return true;
    }
    return DeleteObject(name);
}

// True means go on with the next object, even when this one was given up; false means stopped.
// Tries 1 to 10 are followed by pauses of 1 to 10 s, so a failing object is skipped after 55 s of
// pauses.
bool DeleteBucketTask::DeleteObject(const char* name) {
    for (int attempt = 1;; ++attempt) {
        try {
            storage_->DeleteFile(name);
            ++deleted_;
            return true;
        } catch (KDException& e) {
            // Gone is what was asked for.
            if (e.httpStatus == 404) {
                ++deleted_;
                return true;
            }
            if (Stopped()) return false;
            if (attempt >= ObjectDeleteAttempts) {
                if (kelvorDebugLevel.load() > 2)
                    ExternDebugPrintException(etError, e, "Error while deleting online disk object: %s", name);
                return true;
            }
        }
        if (!Pause(attempt) || !WaitForOnline(true)) return false;
    }
}

// S3 refuses to delete a bucket that still holds objects, so one skipped object can make every try
// fail; the eleventh failure is rethrown and fails the task.
bool DeleteBucketTask::DeleteEmptyBucket() {
    for (int attempt = 1;; ++attempt) {
        try {
            storage_->DeleteEmptyBucket();
            return true;
        } catch (KDException& e) {
            if (Stopped()) return false;
            if (attempt >= BucketDeleteAttempts) KD_RETHROW(e);
        }
        if (!Pause(attempt)) return false;
    }
}

// freshProbe applies to the first look only; while offline the loop sleeps 1 s and then accepts a
// cached answer. There is no time limit: only a stop gives false.
bool DeleteBucketTask::WaitForOnline(bool freshProbe) {
    if (Stopped()) return false;
    if (OnlineCheck().IsOnline(!freshProbe)) return true;
    const auto stop = [this] { return Stopped(); };
    while (!Stopped()) {
        if (!clock_->SleepMs(OnlinePollMs, stop)) return false;
        if (OnlineCheck().IsOnline(true)) return true;
    }
    return false;
}

bool DeleteBucketTask::Pause(int seconds) {
    // The second look catches a stop that came in as the sleep ended, so no new try begins.
    return clock_->SleepMs(int64_t(seconds) * 1000, [this] { return Stopped(); }) && !Stopped();
}

KelvorOnlineCheck& DeleteBucketTask::OnlineCheck() const {
    return onlineCheck_ ? *onlineCheck_ : KelvorOnlineCheck::Instance();
}
