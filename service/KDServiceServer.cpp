/*
 * Runs XML-RPC calls that arrive by HTTP POST through the service's dispatcher. OnPost lets Refuse
 * judge the headers and the path first; Dispatch then hands the dispatcher a read callback, which
 * pulls the body through ReadBody while the call is being parsed. The size limit of a chunked body
 * can therefore only trip in the middle of a call. ReadBody records that in bodyTooLarge_, because
 * Dispatch turns the exception into fault text, and OnPost checks the flag before it sends that
 * text.
 */
#include "service/KDServiceServer.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "service/KDService.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodResponse.h"

KDServiceServer::KDServiceServer(std::shared_ptr<KDClock> clock) : KDServiceProxy(std::move(clock)) {
    SetLoggingEnabled(false);
}

// Connections still served use the proxy part: stop them while it exists.
KDServiceServer::~KDServiceServer() { Shutdown(); }

DAVClient* KDServiceServer::CreateClient() { return new KDServiceClient(this); }

// Splits at the last colon and needs both halves: "LocalHost:8080" passes if 8080 is bound, while
// a bare "localhost" without a port is refused.
bool KDServiceServer::IsLocalHost(const char* host) const {
    if (!host) return false;
    const char* colon = strrchr(host, ':');
    if (!colon) return false;
    // Both accepted names have nine characters. Comparing the length as well keeps a longer name
    // with the same start out: "localhost.example:80" has a name of 17.
    const size_t nameLength = static_cast<size_t>(colon - host);
    const bool loopbackName = (nameLength == 9 && strncmp(host, "127.0.0.1", 9) == 0) ||
                              (nameLength == 9 && strncasecmp(host, "localhost", 9) == 0);
    if (!loopbackName) return false;
    char* end = nullptr;
    const long port = strtol(colon + 1, &end, 10);
    // Rejects "localhost:" (no digits) and "localhost:80x" (trailing text). The range has to be
    // checked before the cast below, where 65616 would wrap to 80.
    if (end == colon + 1 || *end != '\0' || port < 1 || port > 65535) return false;
    return IsBound(static_cast<uint16_t>(port));
}

bool ServiceClientReadBody(char* buffer, int* length, int maxLength, void* context) {
    return static_cast<KDServiceClient*>(context)->ReadBody(buffer, length, maxLength);
}

bool KDServiceClient::ReadBody(char* buffer, int* length, int maxLength) {
    if (!GetSocketData(buffer, length, maxLength, KDServiceServer::BodyReadTimeoutSeconds)) return false;
    // Adds up over all pieces of one request. A body of exactly the limit passes; with the default
    // of 67108864 bytes, one byte more throws.
    bodyBytes_ += *length;
    if (bodyBytes_ > owner_->GetMaxRequestBytes()) {
        bodyTooLarge_ = true;
        KD_THROW(xBufferOverflow, "Request larger than %lld bytes",
                 static_cast<long long>(owner_->GetMaxRequestBytes()));
    }
    return true;
}

// True means an answer has already been sent and the caller must stop. The origin and host checks
// come first, so a foreign host gets 403 whatever path it asks for.
bool KDServiceClient::Refuse() {
    if (GetHeader("Origin", nullptr) || !owner_->IsLocalHost(GetHeader("Host", nullptr))) {
        SendError(403, "Forbidden");
        return true;
    }
    if (strcmp(GetCurrentPath(), "/xmlrpc") != 0) {
        SendResponse(404, "text/plain", "Resource not found", 18);
        // 18 is the length of the text and has to change with it.
        return true;
    }
    const char* transfer = GetHeader("Transfer-Encoding", nullptr);
    const bool chunked = transfer && strcasecmp(transfer, "chunked") == 0;
    if (chunked && !GetHeader("X-Expected-Entity-Length", nullptr)) {
        SendError(411, "Invalid transfer encoding");
        return true;
    }
    // A declared length is refused before any of the body is read; a chunked body is measured by
    // ReadBody as it arrives.
    if (!chunked && GetContentLength() > owner_->GetMaxRequestBytes()) {
        SendError(413, "Request body too large");
        return true;
    }
    return false;
}

// A missing service and a KDException from the call both become fault documents, which OnPost
// sends with status 200 like a normal result.
CStr KDServiceClient::Dispatch() {
    try {
        KDService* service = owner_->GetService();
        if (!service) KD_THROW_MSG(xNotConfigured, "The local endpoint has no service");
        return service->GetDispatcher()->HandleRequest(owner_, ServiceClientReadBody, this);
    } catch (KDException& e) {
        KXRMethodResponse fault;
        fault.SetFault(&e);
        return fault.GetText();
    }
}

void KDServiceClient::OnPost() {
    const char* contentType = GetHeader("Content-Type", nullptr);
    if ((!contentType || strncmp(contentType, "text/xml", 8) != 0) && kelvorDebugLevel.load() > 2)
        ExternDebugPrint("Incorrect Content-Type (%s) expecting text/xml.", contentType ? contentType : "");
    if (Refuse()) return;

    // Both fields describe one request, so they start afresh before the dispatcher begins to read.
    bodyBytes_ = 0;
    bodyTooLarge_ = false;
    const CStr document = Dispatch();
    if (bodyTooLarge_) {
        // The rest of a chunked body is not read: the connection ends here.
        SendError(413, "Request body too large");
        ShutdownSocket();
        return;
    }
    SendResponse(200, "text/xml", document, document.GetLength());
}
