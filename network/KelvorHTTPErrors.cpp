// The KDException of each libcurl failure.
#include "foundation/KDException.h"
#include "network/HTTPOptions.h"

// Turns a libcurl result code into one of the program's exception kinds, so that callers can
// branch on the kind of failure without knowing libcurl's numbers. The text is what libcurl wrote
// into the error buffer, or the generic description of the code when that buffer is null or empty.
// The cases have no break because KD_THROW leaves the function, the default case included.
void ThrowCurlError(int curlCode, const char* errorBuffer, const char* host) {
    const char* detail =
        errorBuffer != nullptr && errorBuffer[0] != 0 ? errorBuffer : curl_easy_strerror(CURLcode(curlCode));
    switch (curlCode) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            KD_THROW(xDNSLookupFailed, "DNS lookup failed: %s [%s]", detail, host);
        case CURLE_COULDNT_CONNECT:
            KD_THROW(xConnectFailed, "HTTP connection failed: %s [%s]", detail, host);
        case CURLE_OPERATION_TIMEDOUT:
            KD_THROW(xSocketTimeout, "HTTP connection timed out: %s", detail);
        case CURLE_SSL_CONNECT_ERROR:
            KD_THROW(xSSLConnectFailed, "HTTPS connection failed: %s [%s]", detail, host);
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:  // the server closed before the announced end of the body
            KD_THROW(xRecvDisconnected, "HTTP receive disconnected: %s", detail);
        case CURLE_UNSUPPORTED_PROTOCOL:  // only an answer without status line: URLs are http(s)
        case CURLE_WEIRD_SERVER_REPLY:
            KD_THROW(xParseHeaderFailed, "Failed to find result string: %s", detail);
        case CURLE_SEND_ERROR:
            KD_THROW(xSendDisconnected, "HTTP send disconnected: %s", detail);
        default:
            // Other codes keep their number and description beside the detail; with an empty
            // buffer the description therefore appears twice.
            KD_THROW(xHTTPRequestFailed, "HTTP error (%d) %s: %s", curlCode, curl_easy_strerror(CURLcode(curlCode)),
                     detail);
    }
}
