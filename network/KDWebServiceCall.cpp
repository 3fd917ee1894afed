/*
 * Carries out one HTTPS exchange with the web-service host. The constructor fixes host and proxy,
 * Get or PostForm then fills result_, and RequireSuccess and ParseAnswer judge what is there, so
 * they belong after the request. ParseAnswer does not look at the status; a caller that cares
 * calls RequireSuccess first.
 */
#include "network/KDWebServiceCall.h"

#include "foundation/KEncoding.h"
#include "foundation/KXMLDoc.h"
#include "network/HTTPFailure.h"
#include "network/KDEndpoints.h"

namespace {

constexpr char kFormHeader[] = "Content-Type: application/x-www-form-urlencoded\r\n";

}  // namespace

// The host is taken once here, so a later reload of the endpoint table does not affect this call.
KDWebServiceCall::KDWebServiceCall(const ProxySetting& proxy) : host_(KDEndpoints::Get(KDEndpoint::WebServices)) {
    http_.logTraffic = false;
    http_.SetProxy(proxy);
}

void KDWebServiceCall::GetUnread(const ProxySetting& proxy, const CStr& path) {
    KDWebServiceCall call(proxy);
    call.Get(path);
    call.RequireSuccess();
}

void KDWebServiceCall::Get(const CStr& path, const char* extraHeaders) {
    http_.Get(result_, true, host_.GetString(), path.GetString(), extraHeaders, StallTimeout);
}

void KDWebServiceCall::PostForm(const CStr& path, const CStr& body) {
    http_.PostString(result_, true, host_.GetString(), path.GetString(), kFormHeader, body, StallTimeout);
}

void KDWebServiceCall::RequireSuccess() const {
    if (!result_.IsSuccess()) KD_THROW_HTTP(xHTTPBadResult, "", result_);
}

void KDWebServiceCall::ParseAnswer(KXMLDoc& document, const char* failureMessage) const {
    if (!document.ParseDocument(result_.body.GetString(), result_.body.GetLength(), false))
        KD_THROW_HTTP(xXMLParseFailed, failureMessage, result_);
}

// For example, "a b/c" becomes "a+b%2fc".
CStr WebQueryValue(const char* text) { return URLEncode(text, true, true, kURLSafeGeneral, kURLHexLower); }
