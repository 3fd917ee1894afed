// The storage conformance suite on the local object store: S3 and the
// Google Storage variant on its S3 API, Orvane on its Swift API.
#include <unistd.h>

#include <atomic>
#include <string>

#include "network/GS3Request.h"
#include "network/KelvorHTTP.h"
#include "network/OVRequest.h"
#include "network/S3Request.h"
#include "tests/network/StorageConformance.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/shared/LoopbackEndpoints.h"

namespace storage_rows {

// A bucket name unique to this process and test.
std::string FreshBucket(const char* store) {
    // One counter serves all stores, and the process id keeps apart test programs that run at the
    // same time. The third call in process 4711 with s3 gives kd-conf-s3-4711-3. It is atomic, so
    // calls from several threads also get different numbers.
    static std::atomic<int> serial{0};
    return std::string("kd-conf-") + store + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// S3 and Google Storage: both S3Requests on the store's S3 API.
template <class Request, bool Google>
struct S3LikeStore {
    // These constants state where the stores differ. OrvaneStore has the same set with its own
    // values, so a constant added here is needed there too.
    static constexpr bool FoldsByDelimiter = true;
    static constexpr bool MissingDeleteThrows = false;  // the store answers 204, as Amazon does
    static constexpr bool ReadAtTheEndIsComplete = true;
    static constexpr int PageSize = 1000;  // the store's answer to a listing without max-keys

    void SetUp() {
        KelvorHTTP::GlobalInit();
        const KDTestSwift& swift = KDTestSwift::Get();
        // The endpoints are set before the first call that goes to the store, CreateAndSetBucket
        // at the end. The CA file is needed for the TLS connection to the local store.
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, swift.CaFile());
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, swift.S3Host());
        // Google is a template constant, so plain S3 leaves the Google endpoints alone.
        if (Google) {
            LoopbackEndpoints::Set(KDEndpoint::GSBaseHost, swift.S3Host());
            // The store answers in S3's namespace.
            LoopbackEndpoints::Set(KDEndpoint::GSNamespace, "http://s3.amazonaws.com/doc/2006-03-01/");
        }
        bucket = FreshBucket(Google ? "gs" : "s3");
        request.SetAccessKeys(swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str());
        request.CreateAndSetBucket(bucket.c_str(), nullptr);
    }
    void TearDown() {
        try {
            // A new request does the cleanup, so nothing that a test left set on the shared one
            // can affect it. An error is reported as a test failure and not passed on, which lets
            // the reset below still run.
            Request cleanup;
            cleanup.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), KDTestSwift::Get().S3SecretKey().c_str());
            cleanup.DeleteBucketAndContents(bucket.c_str());
        } catch (const KDException& e) {
            ADD_FAILURE() << "cleanup: " << e.message.GetString();
        }
        // Comes after the deletion, which still needs the local endpoints.
        LoopbackEndpoints::ResetAll();
    }
    std::string MetaLine(const std::string& name, const std::string& value) {
        // Each line ends with its own CRLF, so several can simply be joined into one header block.
        return "x-amz-meta-" + name + ": " + value + "\r\n";
    }
    // True says that the store can copy; a copy that fails throws. OrvaneStore returns false and
    // copies nothing.
    bool Copy(const char* source, const char* destination, const std::string& meta) {
        request.CopyFile(source, destination, meta.c_str(), nullptr, nullptr, nullptr);
        return true;
    }

    Request request;
    std::string bucket;
};

struct S3Store : S3LikeStore<S3Request, false> {
    static constexpr const char* Name = "S3";
    // Defined here and not in the template because Request is the name of a type parameter there
    // and cannot be declared again as a member.
    BaseStorageRequest& Request() { return request; }
};

struct GoogleStore : S3LikeStore<GS3Request, true> {
    static constexpr const char* Name = "GoogleStorage";
    BaseStorageRequest& Request() { return request; }
};

// Orvane on the store's Swift API with a token of its own.
struct OrvaneStore {
    static constexpr const char* Name = "Orvane";
    static constexpr bool FoldsByDelimiter = false;
    static constexpr bool MissingDeleteThrows = false;
    static constexpr bool ReadAtTheEndIsComplete = false;
    // Taken from the client class, while the S3 stores use the page size that the server chooses.
    static constexpr int PageSize = OVRequest::PageSize;

    void SetUp() {
        KelvorHTTP::GlobalInit();
        const KDTestSwift& swift = KDTestSwift::Get();
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, swift.CaFile());
        // Must be fetched before Configure, which passes this member on to the request.
        token = swift.AuthToken();
        container = FreshBucket("ov");
        Configure(request);
        request.CreateAndSetBucket(container.c_str(), nullptr);
    }
    void TearDown() {
        try {
            OVRequest cleanup;
            Configure(cleanup);
            cleanup.DeleteBucketAndContents(container.c_str());
        } catch (const KDException& e) {
            ADD_FAILURE() << "cleanup: " << e.message.GetString();
        }
        LoopbackEndpoints::ResetAll();
    }
    // Used for the test's request and for the cleanup, so both work with the same storage URL and
    // token.
    void Configure(OVRequest& r) { r.SetLoginInfo(KDTestSwift::Get().StorageUrl().c_str(), token.c_str(), false); }
    BaseStorageRequest& Request() { return request; }
    std::string MetaLine(const std::string& name, const std::string& value) {
        // Swift uses another header prefix for object metadata than S3, which is why each store
        // builds its own line.
        return "X-Object-Meta-" + name + ": " + value + "\r\n";
    }
    bool Copy(const char*, const char*, const std::string&) { return false; }  // through the plus server

    OVRequest request;
    std::string token;
    std::string container;
};

using SwiftStores = ::testing::Types<S3Store, GoogleStore, OrvaneStore>;
}  // namespace storage_rows

// Runs the whole suite once for each type in SwiftStores. A further store needs the same constants
// and methods as these three and an entry in that list.
INSTANTIATE_TYPED_TEST_SUITE_P(LocalStore, StorageConformance, storage_rows::SwiftStores);
