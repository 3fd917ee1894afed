#pragma once
// KelvorDiskOV<Format>: a disk of layout Format on Orvane. It owns the
// storage request (with per-name write locking) and the plus-server request,
// hands both to the disk at construction (their pauses between attempts end
// with the disk's stop), and does the first set-up from the online disk's
// settings (ProviderSetup.h). The storage token is the
// service's login ticket, so a new ticket or a change of "useInterlane"
// reaches the storage request too; the ticket is never logged.
//
// Ownership: owns both requests; the settings and reporter are the caller's.
// Thread safety: as the format; set-up once, before any other use.

#include <memory>

#include "configuration/GlobalConfig.h"
#include "diskformats/ProviderSetup.h"
#include "network/LockingStorageRequest.h"
#include "network/OVKelvorServerRequest.h"
#include "network/OVRequest.h"

class BandwidthReporter;
class KelvorOnlineCheck;
class S3RequestSigner;

template <class Format>
class KelvorDiskOV : public KelvorDiskProvider<Format> {
public:
    static constexpr const char* MetadataPrefix = "X-Object-Meta-";

    explicit KelvorDiskOV(std::shared_ptr<KDClock> clock = KDClock::System(), KelvorOnlineCheck* onlineCheck = nullptr)
        : KelvorDiskProvider<Format>(std::move(clock), onlineCheck) {
        this->SetRequestObjects(&storage_, &plusServer_);
        this->StopRequestWaitsWithTheDisk(storage_, plusServer_);
    }
    ~KelvorDiskOV() override { this->Shutdown(); }

    // The signer is not used on Orvane.
    void SetInitialConfiguration(BucketConfig* settings, S3RequestSigner*, BandwidthReporter* reporter) override {
        this->RefuseSecondSetup();
        ConfigureOVRequests(storage_, plusServer_, *settings, reporter);
        this->FinishSetup(settings);
    }
    const char* GetMetadataPrefix() override { return MetadataPrefix; }

    // The disk core's, then the login information again when "useInterlane" changed.
    void Reconfigure(BucketConfig* settings) override {
        Format::Reconfigure(settings);
        if (ServiceOf(*settings).useInterlane.Modified()) ApplyOVLoginInfo(storage_, *settings);
    }
    // The plus server's ticket, then the storage token.
    void UpdateLoginTicket() override {
        Format::UpdateLoginTicket();
        if (this->runningConfiguration_ != nullptr) ApplyOVLoginInfo(storage_, *this->runningConfiguration_);
    }

    LockingStorageRequest<OVRequest>& Storage() { return storage_; }
    OVKelvorServerRequest& PlusServer() { return plusServer_; }

private:
    LockingStorageRequest<OVRequest> storage_;  // the container's objects
    OVKelvorServerRequest plusServer_;          // updates, resumes and copies through the plus server
};
