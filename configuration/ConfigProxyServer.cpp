/*
 * Holds the proxy settings and converts them to a ProxySetting or to one packed line, and reads
 * such a line back into the items. Both outputs treat a disabled proxy as no proxy and leave out
 * the password when there is no user name. Reading goes from the outside in: first the scheme,
 * then the last '@', then the first ':' before it.
 */
#include "configuration/ConfigProxyServer.h"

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

CStr ConfigProxyServer::ProtocolForProxyType(ProxyType type) { return ProxyProtocolName(type); }

ProxyType ConfigProxyServer::ProxyTypeForProtocol(const char* protocol) { return ProxyTypeFromProtocol(protocol); }

ProxySetting ConfigProxyServer::GetProxySetting() const {
    ProxySetting setting;
    // The untouched default object stands for no proxy, the same result ProxySettingOf gives for a
    // null pointer.
    if (!enabled.value) return setting;
    setting.type = proxyType.value;
    setting.SetServer(proxyServer.value.GetString());
    if (userName.value.IsEmpty()) return setting;  // as the packed form: no user, no credentials
    setting.user = userName.value;
    setting.password = password.value;
    return setting;
}

ProxySetting ProxySettingOf(const ConfigProxyServer* proxy) {
    return proxy ? proxy->GetProxySetting() : ProxySetting();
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
    // proxyType is left alone here, so disabling the proxy keeps the chosen type.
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
    // Splitting at the last '@' lets a password contain one. In "a:p@q@h:80" at is 5 and colon is
    // 1, so the password is the 5 - 1 - 1 = 3 characters "p@q" and the server is "h:80".
    int at = rest.ReverseFind('@', 0xFFFFFFFFu);
    if (at < 0) {
        proxyServer.Set(rest);
        userName.Set(CStr());
        password.Set(CStr());
        return;
    }
    int colon = rest.Find(':', 0);
    CStr user, secret, server;
    // A first ':' behind the '@' belongs to the server's port: in "ann@h:80" colon is 5 and at is
    // 3, so the user is "ann" and the password stays empty.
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
