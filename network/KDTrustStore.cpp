/*
 * Parses PEM certificates into shared sets and adds them to the OpenSSL store of a connection.
 * libcurl calls LoadRootCertificates during TLS setup; it passes the context's store to AddTo,
 * which adds the built-in set first and then the extra one, if a file is configured. Both sets are
 * cached process-wide behind one mutex. Callers hold them through shared pointers, so a set
 * dropped by Free or replaced after a path change lives on until its last user is done, and adding
 * certificates needs no lock.
 */
#include "network/KDTrustStore.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "foundation/KCallbackGuard.h"
#include "foundation/KDebugLog.h"
#include "network/KDEndpoints.h"
#include "network/KDRootCertificates.h"

namespace {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// One parsed set of certificates; ok is false when some entry failed.
struct CertificateSet {
    std::vector<X509Ptr> certificates;
    bool ok = true;
};
using SetPtr = std::shared_ptr<const CertificateSet>;

// Fills the certificate's lazily computed fields now: once shared by the
// stores of connections on several threads it is only ever read.
void Settle(X509* cert) { X509_check_purpose(cert, -1, 0); }

// Reports the oldest error in the calling thread's OpenSSL queue and empties the rest, so that
// leftovers are not blamed for a later failure.
CStr OpenSSLErrorText() {
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    ERR_clear_error();
    return CStr(text);
}

SetPtr ParseBuiltIn() {
    auto set = std::make_shared<CertificateSet>();
    for (int i = 0; rootCertificates[i] != nullptr; ++i) {
        // Length -1 lets OpenSSL measure the null-terminated text, which the BIO reads in place.
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(rootCertificates[i], -1));
        X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!cert) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrint("Error loading cert number %d from ca: %s", i, OpenSSLErrorText());
            // A bad entry does not end the loop, so later ones are still parsed and reported, but
            // the mark makes AddSet answer false for the whole set.
            set->ok = false;
            continue;
        }
        Settle(cert.get());
        set->certificates.push_back(std::move(cert));
    }
    return set;
}

SetPtr ParseFile(const CStr& path) {
    auto set = std::make_shared<CertificateSet>();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.GetString(), "r"));
    // A file that cannot be opened gives a null BIO, skips the loop and ends in the same failure
    // as a file without certificates.
    while (bio) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        Settle(cert.get());
        set->certificates.push_back(std::move(cert));
    }
    ERR_clear_error();  // the read past the last certificate always leaves an error
    if (set->certificates.empty()) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Error loading extra CA certificates from %s", path);
        set->ok = false;
    }
    return set;
}

struct Sets {
    std::mutex lock;  // guards the fields below
    SetPtr builtIn;   // parsed built-in table, null until first use
    CStr extraPath;   // the file extra was parsed from
    SetPtr extra;     // parsed extra file, null when none
};

Sets& TheSets() {
    static Sets sets;
    return sets;
}

SetPtr BuiltIn() {
    Sets& sets = TheSets();
    std::lock_guard<std::mutex> guard(sets.lock);
    if (!sets.builtIn) sets.builtIn = ParseBuiltIn();
    return sets.builtIn;
}

SetPtr Extra() {
    // Read before locking, so that loading the endpoint table does not happen while this mutex is
    // held.
    const CStr path = KDEndpoints::Get(KDEndpoint::ExtraCaFile);
    Sets& sets = TheSets();
    std::lock_guard<std::mutex> guard(sets.lock);
    if (path.IsEmpty()) return nullptr;
    // Only the last path is remembered: switching from a.pem to b.pem and back parses three times.
    // A failed set is kept as well, so the same path gives the same failure until Free.
    if (!sets.extra || sets.extraPath.Compare(path) != 0) {
        sets.extra = ParseFile(path);
        sets.extraPath = path;
    }
    return sets.extra;
}

bool AddSet(X509_STORE* store, const CertificateSet& set) {
    for (size_t i = 0; i < set.certificates.size(); ++i) {
        if (X509_STORE_add_cert(store, set.certificates[i].get()) != 1) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrint("Error adding cert number %d to stores: %s", int(i), OpenSSLErrorText());
            return false;
        }
    }
    // Checked last: even when the answer is false, the certificates that did parse are already in
    // the store.
    return set.ok;
}

}  // namespace

bool KDTrustStore::AddTo(X509_STORE* store) {
    const SetPtr builtIn = BuiltIn();
    if (!AddSet(store, *builtIn)) return false;
    const SetPtr extra = Extra();
    return !extra || AddSet(store, *extra);
}

void KDTrustStore::Preload() { BuiltIn(); }

void KDTrustStore::Free() {
    Sets& sets = TheSets();
    std::lock_guard<std::mutex> guard(sets.lock);
    sets.builtIn.reset();
    sets.extra.reset();
    sets.extraPath.Empty();
}

CURLcode LoadRootCertificates(CURL* /*curl*/, void* sslContext, void* guard) {
    try {
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        if (store == nullptr || !KDTrustStore::AddTo(store)) return CURLE_SSL_CACERT_BADFILE;
        return CURLE_OK;
    } catch (...) {
        // An exception must not unwind through libcurl's C frames. The guard keeps it for later,
        // and the error code makes the transfer fail.
        if (guard != nullptr) static_cast<KCallbackGuard*>(guard)->Keep(__FILE__, __LINE__);
        return CURLE_SSL_CACERT_BADFILE;
    }
}
