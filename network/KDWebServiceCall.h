#pragma once
// KDWebServiceCall: one request to the maker's web-service host, the way every
// KDWebServices operation makes it: a fresh KelvorHTTP with its traffic log
// off (queries and bodies carry tickets and credentials), the service proxy,
// HTTPS, a stall time-out of 60 s and one attempt.
//
// The host is the "webservices" endpoint setting (KDEndpoints).
// Ownership: owns its client and result. Thread safety: one thread.
// Failures: transport failures of KelvorHTTP pass through; RequireSuccess
// throws code 9 "xHTTPBadResult" in the HTTP-failure form.

#include "foundation/CStr.h"
#include "foundation/ProxySetting.h"
#include "network/KelvorHTTP.h"
#include "network/KelvorHTTPResult.h"

class KXMLDoc;

class KDWebServiceCall {
public:
    static constexpr int StallTimeout = 60;

    // proxy: the service proxy, parsed once by the caller (ProxySettingOf for
    // the settings' proxy group).
    explicit KDWebServiceCall(const ProxySetting& proxy);

    // One GET whose answer is not read beyond its status (RequireSuccess).
    static void GetUnread(const ProxySetting& proxy, const CStr& path);

    // One GET of path (query included) with extra header lines (or null).
    void Get(const CStr& path, const char* extraHeaders = nullptr);
    // One POST of a form body (application/x-www-form-urlencoded).
    void PostForm(const CStr& path, const CStr& body);

    const KelvorHTTPResult& Result() const { return result_; }
    bool IsSuccess() const { return result_.IsSuccess(); }
    // Code 9 "xHTTPBadResult" with an empty message unless the status is 2xx.
    void RequireSuccess() const;
    // Parses the answer body into document; code 10 "xXMLParseFailed" with
    // failureMessage in the HTTP-failure form when it is not XML.
    void ParseAnswer(KXMLDoc& document, const char* failureMessage) const;

private:
    KelvorHTTP http_;          // fresh per call, traffic log off
    KelvorHTTPResult result_;  // the answer
    CStr host_;                // the web-service host of this call
};

// A query or form value: blanks as "+", "/" and every byte outside
// A-Z a-z 0-9 - _ . ! ~ * ' ( ) as "%" and two lower-case hex digits.
CStr WebQueryValue(const char* text);
