/*
 * Translates a proxy setting between one line of text and separate fields. FromText takes the
 * protocol and then the credentials off the front and leaves the rest to SetServer, which splits
 * off the port; ToText joins the parts again. Parts that cannot be understood fall back to
 * defaults or stay in the host instead of raising an error.
 */
#include "foundation/ProxySetting.h"

#include <cstring>
#include <string_view>

namespace {

// The index is the ProxyType value, and both lookups cast between the two, so the order must
// follow the enum.
const char* const kProtocols[] = {"http", "http10", "socks4", "socks5", "socks4a", "socks5hn"};
constexpr int kProtocolCount = sizeof(kProtocols) / sizeof(kProtocols[0]);

// 1 to 65535 written in at most five digits, else 0.
int ParsePort(std::string_view digits) {
    // Five digits give at most 99999, so the sum below cannot overflow before the range test.
    if (digits.empty() || digits.size() > 5) return 0;
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

CStr Text(std::string_view part) { return CStr(std::string(part).c_str()); }

}  // namespace

CStr ProxyProtocolName(ProxyType type) {
    const int index = static_cast<int>(type);
    return index >= 0 && index < kProtocolCount ? CStr(kProtocols[index]) : CStr();
}

ProxyType ProxyTypeFromProtocol(const char* protocol) {
    if (protocol == nullptr) return ptHttp;
    for (int i = 0; i < kProtocolCount; ++i) {
        if (std::strcmp(protocol, kProtocols[i]) == 0) return static_cast<ProxyType>(i);
    }
    return ptHttp;
}

void ProxySetting::SetServer(const char* hostAndPort) {
    const std::string_view text(hostAndPort ? hostAndPort : "");
    // A bracketed IPv6 address has colons of its own.
    const size_t searchFrom = !text.empty() && text.front() == '[' ? text.find(']') : 0;
    const size_t colon = searchFrom == text.npos ? text.npos : text.find_last_of(':');
    // In "[::1]" the last colon, at 2, lies before the bracket at 4 and is part of the address; in
    // "[::1]:8080" it is at 5, so the port is 8080.
    port = colon != text.npos && colon >= searchFrom ? ParsePort(text.substr(colon + 1)) : 0;
    host = Text(port != 0 ? text.substr(0, colon) : text);
}

CStr ProxySetting::Server() const {
    if (port == 0) return host;
    return CStr::FormatStatic("%s:%d", host, port);
}

ProxySetting ProxySetting::FromText(const char* text) {
    ProxySetting setting;
    std::string_view rest(text ? text : "");
    if (rest.empty()) return setting;
    const size_t scheme = rest.find("://");
    if (scheme != rest.npos) {
        setting.type = ProxyTypeFromProtocol(Text(rest.substr(0, scheme)).GetString());
        rest.remove_prefix(scheme + 3);
    }
    // Searching from the end lets a password contain '@': "u:p@q@h:80" gives user "u", password
    // "p@q" and server "h:80".
    const size_t at = rest.rfind('@');
    if (at != rest.npos) {
        const std::string_view credentials = rest.substr(0, at);
        const size_t colon = credentials.find(':');
        setting.user = Text(credentials.substr(0, colon));
        if (colon != credentials.npos) setting.password = Text(credentials.substr(colon + 1));
        rest.remove_prefix(at + 1);
    }
    setting.SetServer(Text(rest).GetString());
    return setting;
}

CStr ProxySetting::ToText() const {
    if (!IsSet()) return CStr();
    CStr text = ProxyProtocolName(type) + "://";
    // A user without a password is written as "user:@", which FromText reads back as an empty
    // password.
    if (HasCredentials()) text += user + ":" + password + "@";
    return text + Server();
}
