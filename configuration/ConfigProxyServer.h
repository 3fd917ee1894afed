#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigEncryptedString.h"
#include "configuration/ConfigEnum.h"
#include "configuration/ConfigString.h"
#include "foundation/ProxySetting.h"  // ProxyType

// The proxy for every outgoing HTTP request, and its packed one-line form
// "protocol://[user:password@]server" used by the HTTP client.
class ConfigProxyServer : public ConfigAggregate {
public:
    explicit ConfigProxyServer(const char* itemName);
    ConfigProxyServer(const ConfigProxyServer& source, bool keepModified);

    // Empty when disabled; "%s://%s" or "%s://%s:%s@%s" (an empty password
    // still writes the colon).
    CStr GetPackedString() const;
    // The inverse, through Set (only real changes mark items modified). An empty
    // text disables the proxy and empties server and credentials. A user name
    // with ':' does not survive the round trip.
    void FromPackedString(const CStr& text);
    // The proxy as the HTTP client takes it (not set when disabled).
    ProxySetting GetProxySetting() const;

    // "http", "http10", "socks4", "socks5", "socks4a", "socks5hn"; other
    // numbers give the empty text.
    static CStr ProtocolForProxyType(ProxyType type);
    // The number of a protocol text (byte for byte); any other text gives 0.
    static ProxyType ProxyTypeForProtocol(const char* protocol);

    ConfigBool enabled{"enabled", false};
    ConfigString proxyServer{"proxyServer", ""};  // host, optionally ":" port
    ConfigString userName{"userName", ""};
    ConfigEncryptedString password{"password", ""};
    ConfigEnum<ProxyType> proxyType{"proxyType", ptHttp};

private:
    void UpdateItems();
};

// The proxy of a proxy group, or no proxy for null.
ProxySetting ProxySettingOf(const ConfigProxyServer* proxy);
