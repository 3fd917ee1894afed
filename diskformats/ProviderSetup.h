#pragma once
// The first set-up of a stored online disk from its settings, shared by the
// provider classes (KelvorDiskS3, KelvorDiskOV): the checks of the settings,
// the configuration of the two requests, and the disk's cache folder.
//
// KelvorDiskProvider<Format> is the common base of the provider templates:
// it refuses a second set-up and runs the steps every provider ends with
// (cache folder, cache database, both caches, keys).
//
// Secrets: the secret key and the Orvane login ticket reach the requests
// only; no message, debug line or fault carries them.
// Thread safety: set-up runs once, before any other use of the disk.
// Failures (KDException): 29 "xInvalidSettingsData" for unusable settings
// (texts below), 33 "xAlreadyConfigured", 91 "xBucketNotFound" (bucket name
// as message), 94 "xCreateCacheDirectoryFailed", the requests' failures.

#include <memory>

#include "configuration/BucketConfig.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/FileCache.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"
#include "network/KelvorServerRequest.h"

class BandwidthReporter;
class GlobalConfig;
class OVRequest;
class S3Request;
class S3RequestSigner;

// Longest access and secret key of S3 and Google Storage disks.
constexpr size_t kMaxAccessKeyLength = 100;
// A bucket name plus this must not exceed kMaxBucketTextLength.
constexpr size_t kBucketNameReserve = 33;
constexpr size_t kMaxBucketTextLength = 255;
// Flush interval of the directory cache in seconds (-1 with a check interval of -1).
constexpr int kDirectoryFlushInterval = 10;

// The service settings that hold the disk; 90 "xAssertFailed" without one.
GlobalConfig& ServiceOf(const BucketConfig& settings);

// 29 "Online disk name too long" beyond kMaxBucketTextLength - kBucketNameReserve
// bytes; 29 "Invalid online disk name" for a bucket text that is empty,
// absolute, holds a NUL or a backslash, or whose folder part after '/' has an
// empty, "." or ".." component (the text names the disk's cache folder).
void CheckBucketText(const CStr& bucketName);

// Steps 2 to 6 on S3 and Google Storage: checks ("Missing access key",
// "Missing secret key" (without signer), "Access key too long", "Secret key
// too long", the bucket text), proxy, TLS, keys, signer, reporter, the
// plus-server request's ticket and host, the bucket (from its name with a
// signer, else checked in the account's list: 91) and the bucket id.
void ConfigureS3Requests(S3Request& storage, KelvorServerRequest& plusServer, BucketConfig& settings,
                         S3RequestSigner* signer, BandwidthReporter* reporter);

// The same on Orvane: "Missing Access Key", "Missing Login Ticket", the bucket
// text; the login information (access key as storage address, the service's
// ticket, "useInterlane"), which turns the disk's "uploadResume" and
// "deltaUpdates" off when "useInterlane" is on.
void ConfigureOVRequests(OVRequest& storage, KelvorServerRequest& plusServer, BucketConfig& settings,
                         BandwidthReporter* reporter);

// Gives the request the access key, the service's current login ticket and
// "useInterlane" again; with "useInterlane" on, the disk's "uploadResume" and
// "deltaUpdates" are turned off.
void ApplyOVLoginInfo(OVRequest& storage, BucketConfig& settings);

// The disk's cache folder: the service's "cacheDirectory", the bucket text and
// '/', made when missing. 94 "Invalid cache directory in configuration." for an
// empty "cacheDirectory", "Unable to create cache directory; resides on missing
// volume: %s", "Failed to create cache directory: %s"; 29 when the folder
// would not lie under "cacheDirectory".
CStr PrepareBucketCacheDirectory(const BucketConfig& settings);

// 91 "xBucketNotFound" with the bucket name, inner the key-file failure.
[[noreturn]] void ThrowKeyFileUnreadable(const BucketConfig& settings, const KDException& failure);

template <class Format>
class KelvorDiskProvider : public Format {
public:
    using Format::Format;

protected:
    // The pauses between the attempts of this disk's own requests end once
    // the disk stops or the requesting thread's operation is cancelled.
    void StopRequestWaitsWithTheDisk(BaseStorageRequest& storage, KelvorServerRequest& plusServer) {
        const auto stop = [this] { return this->RequestWaitsStopped(); };
        storage.SetStopRequested(stop);
        plusServer.SetStopRequested(stop);
    }

    // 33 once the disk holds bucket settings.
    void RefuseSecondSetup() {
        if (this->runningConfiguration_ != nullptr)
            KD_THROW_MSG(xAlreadyConfigured, "The online disk is already configured");
    }

    // Cache folder, cache database, both caches, the settings, the keys; then
    // the disk counts as set up. Keys that cannot be read leave the disk
    // without settings (91).
    void FinishSetup(BucketConfig* settings) {
        this->cacheDirectory_ = PrepareBucketCacheDirectory(*settings);
        this->cacheDB_.Open(CStr(this->cacheDirectory_) + "cache.db");
        const int check = settings->cacheCheckInterval.Get();
        this->directoryCache_->Init(this, &this->cacheDB_, check, check == -1 ? -1 : kDirectoryFlushInterval);
        this->fileCache_->Init(this, &this->cacheDB_, this->cacheDirectory_, check,
                               FileCache::MaxCacheBytesFromSetting(settings->maxCacheSize.Get()));
        this->runningConfiguration_ = settings;
        try {
            this->SetupKeyManager();
        } catch (KDException& e) {
            this->runningConfiguration_ = nullptr;
            ThrowKeyFileUnreadable(*settings, e);
        }
        this->configured_ = true;
    }
};
