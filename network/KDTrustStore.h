#pragma once
// KDTrustStore: the certificates every TLS connection trusts: the built-in
// public roots (KDRootCertificates.h) and the extra CA certificates of the PEM
// file the endpoint settings name (KDEndpoint::ExtraCaFile). Nothing else: the
// HTTP client switches libcurl's own CA file and path off, so the system
// store and variables such as SSL_CERT_FILE have no say.
//
// The built-in table is parsed once per process; the extra file is parsed
// again whenever the endpoint settings name another file.
// Thread safety: any thread; the parsed sets are shared read-only snapshots.
// Failures: AddTo answers false after printing the cause (debug level above 2)
// when a certificate does not parse, a store refuses one, or the extra file
// cannot be read or holds no certificate; the connection then fails.

#include <curl/curl.h>
#include <openssl/ossl_typ.h>

#include <memory>
#include <vector>

#include "foundation/CStr.h"

class KDTrustStore {
public:
    // Adds every trusted certificate to store; false on a failure above.
    static bool AddTo(X509_STORE* store);
    // Parses the built-in table now (process start), so the first connection
    // does not pay for it. Safe to call more than once.
    static void Preload();
    // Drops the parsed sets (process end); the next AddTo parses again.
    static void Free();
};

// The TLS context callback of libcurl (CURLOPT_SSL_CTX_FUNCTION): fills the
// context's store through KDTrustStore; answers CURLE_OK or
// CURLE_SSL_CACERT_BADFILE (77). guard: the transfer's KCallbackGuard (or
// null), which keeps an exception thrown on the way.
CURLcode LoadRootCertificates(CURL* curl, void* sslContext, void* guard);
