// libcurl's traffic lines to the debug log, with every credential masked.
#include <string_view>

#include "foundation/KDebugLog.h"
#include "foundation/KRedact.h"
#include "network/HTTPOptions.h"

int OnCurlDebug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
    const HTTPOptions& o = *static_cast<HTTPOptions*>(p);
    if (!o.spec.logTraffic || kelvorDebugLevel.load() <= 4) return 0;
    const char* prefix = type == CURLINFO_TEXT         ? "INFO: "
                         : type == CURLINFO_HEADER_IN  ? "IN: "
                         : type == CURLINFO_HEADER_OUT ? "OUT: "
                                                       : nullptr;
    if (prefix == nullptr) return 0;  // bodies never reach the log
    try {
        std::string_view text(data, size);
        const auto trim = [](char c) { return c == '\n' || c == '\r' || c == ' '; };
        while (!text.empty() && trim(text.front())) text.remove_prefix(1);
        while (!text.empty() && trim(text.back())) text.remove_suffix(1);
        CStr line(prefix);
        line.CoreAddChars(text.data(), unsigned(text.size()));
        const CStr masked = RedactSecrets(line.GetString());
        ExternDebugPrint("HTTP %s", masked);
    } catch (...) {
        // A log line is never worth a failed transfer.
    }
    return 0;
}
