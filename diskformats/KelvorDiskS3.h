#pragma once
// KelvorDiskS3<Format, Request, ServerRequest>: a disk of layout Format on
// Amazon S3 (Request S3Request) or Google Storage (GS3Request). It owns the
// storage request (with per-name write locking) and the plus-server request,
// hands both to the disk at construction (their pauses between attempts end
// with the disk's stop), and does the first set-up from the
// online disk's settings (ProviderSetup.h has the steps and their failures).
//
// Ownership: owns both requests; the settings, signer and reporter given to
// SetInitialConfiguration are the caller's and must outlive the disk.
// Thread safety: as the format; set-up once, before any other use.

#include <memory>

#include "diskformats/ProviderSetup.h"
#include "network/LockingStorageRequest.h"

class BandwidthReporter;
class BucketConfig;
class KelvorOnlineCheck;
class S3RequestSigner;

template <class Format, class Request, class ServerRequest>
class KelvorDiskS3 : public KelvorDiskProvider<Format> {
public:
    static constexpr const char* MetadataPrefix = "x-amz-meta-";

    explicit KelvorDiskS3(std::shared_ptr<KDClock> clock = KDClock::System(), KelvorOnlineCheck* onlineCheck = nullptr)
        : KelvorDiskProvider<Format>(std::move(clock), onlineCheck) {
        this->SetRequestObjects(&storage_, &plusServer_);
        this->StopRequestWaitsWithTheDisk(storage_, plusServer_);
    }
    // The caches' threads call the requests: they stop before the requests go.
    ~KelvorDiskS3() override { this->Shutdown(); }

    // signer: the account's remote signer, or null to sign with the secret
    // key; reporter (may be null) receives transfer byte counts.
    void SetInitialConfiguration(BucketConfig* settings, S3RequestSigner* signer,
                                 BandwidthReporter* reporter) override {
        this->RefuseSecondSetup();
        ConfigureS3Requests(storage_, plusServer_, *settings, signer, reporter);
        this->FinishSetup(settings);
    }
    const char* GetMetadataPrefix() override { return MetadataPrefix; }

    LockingStorageRequest<Request>& Storage() { return storage_; }
    ServerRequest& PlusServer() { return plusServer_; }

private:
    LockingStorageRequest<Request> storage_;  // the bucket's objects
    ServerRequest plusServer_;                // updates, resumes and copies through the plus server
};
