#include "configuration/ConfigProxyServer.h"

#include <cstring>

namespace {
const char* const kProtocols[] = {"http", "http10", "socks4", "socks5", "socks4a", "socks5hn"};
constexpr int kProtocolCount = sizeof(kProtocols) / sizeof(kProtocols[0]);
}  // namespace

ConfigProxyServer::ConfigProxyServer(const char* itemName) : ConfigAggregate(itemName) { UpdateItems(); }

ConfigProxyServer::ConfigProxyServer(const ConfigProxyServer& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      enabled(source.enabled, keepModified),
      proxyServer(source.proxyServer, keepModified),
      userName(source.userName, keepModified),
      password(source.password, keepModified),
      proxyType(source.proxyType, keepModified) {
    UpdateItems();
}

void ConfigProxyServer::UpdateItems() {
    ConfigItem* list[] = {&enabled, &proxyServer, &userName, &password, &proxyType, nullptr};
    SetItems(list);
}

CStr ConfigProxyServer::ProtocolForProxyType(ProxyType type) {
    int index = static_cast<int>(type);
    return index >= 0 && index < kProtocolCount ? CStr(kProtocols[index]) : CStr();
}

ProxyType ConfigProxyServer::ProxyTypeForProtocol(const char* protocol) {
    if (protocol == nullptr) return ptHttp;
    for (int i = 0; i < kProtocolCount; ++i) {
        if (std::strcmp(protocol, kProtocols[i]) == 0) return static_cast<ProxyType>(i);
    }
    return ptHttp;
}

CStr ConfigProxyServer::GetPackedString() const {
    if (!enabled.value) return CStr();
    CStr protocol = ProtocolForProxyType(proxyType.value);
    if (userName.value.IsEmpty()) return protocol + "://" + proxyServer.value;
    return CStr::FormatStatic("%s://%s:%s@%s", protocol.GetString(), userName.value.GetString(),
                              password.value.GetString(), proxyServer.value.GetString());
}

void ConfigProxyServer::FromPackedString(const CStr& text) {
    enabled.Set(text.NotEmpty());
    if (text.IsEmpty()) {
        userName.Set(CStr());
        password.Set(CStr());
        proxyServer.Set(CStr());
        return;
    }
    CStr rest = text;
    int scheme = rest.Find("://", 0);
    if (scheme >= 0) {
        CStr protocol;
        rest.GetLeft(static_cast<unsigned>(scheme), protocol);
        proxyType.Set(ProxyTypeForProtocol(protocol));
        rest.RemoveLeft(static_cast<unsigned>(scheme) + 3);
    } else {
        proxyType.Set(ptHttp);
    }
    int at = rest.ReverseFind('@', 0xFFFFFFFFu);
    if (at < 0) {
        proxyServer.Set(rest);
        userName.Set(CStr());
        password.Set(CStr());
        return;
    }
    int colon = rest.Find(':', 0);
    CStr user, secret, server;
    if (colon < 0 || colon > at) {
        // Credentials without ':' between user and password: all of it is the user.
        rest.GetLeft(static_cast<unsigned>(at), user);
    } else {
        rest.GetLeft(static_cast<unsigned>(colon), user);
        rest.GetMiddle(static_cast<unsigned>(colon) + 1, static_cast<unsigned>(at - colon - 1), secret);
    }
    rest.GetMiddle(static_cast<unsigned>(at) + 1, rest.GetLength(), server);
    userName.Set(user);
    password.Set(secret);
    proxyServer.Set(server);
}
