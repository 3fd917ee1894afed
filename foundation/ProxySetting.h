#pragma once
// ProxySetting: the proxy of outgoing HTTP requests as one small value,
// parsed once where the setting is made (the settings' proxy group, or a
// text in the HTTP client's form) and handed to the HTTP client as is.
//
// The text form: "[protocol://][user[:password]@]host[:port]", protocol one
// of the ProxyType texts (unknown ones mean http). An empty text is no proxy.
// Plain value; never throws except on exhausted memory.

#include "foundation/CStr.h"

enum ProxyType : int {
    ptHttp = 0,
    ptHttp10 = 1,
    ptSocks4 = 2,
    ptSocks5 = 3,
    ptSocks4a = 4,
    ptSocks5hn = 5,
};

// "http", "http10", "socks4", "socks5", "socks4a", "socks5hn"; other
// numbers give the empty text.
CStr ProxyProtocolName(ProxyType type);
// The type of a protocol text (byte for byte); any other text, or null, gives ptHttp.
ProxyType ProxyTypeFromProtocol(const char* protocol);

struct ProxySetting {
    ProxyType type = ptHttp;
    CStr host;      // name or address ("[...]" for IPv6); empty: no proxy
    int port = 0;   // 1 to 65535, or 0 when the setting names none
    CStr user;      // empty: no credentials
    CStr password;  // in clear: the value never leaves the process but to the proxy

    bool IsSet() const { return host.NotEmpty(); }
    bool HasCredentials() const { return user.NotEmpty() || password.NotEmpty(); }

    // Sets host and port from "host[:port]"; a text whose part after the
    // last ':' is not a port (1 to 65535) is all host.
    void SetServer(const char* hostAndPort);
    // host, and ":port" when there is one.
    CStr Server() const;

    // Parses the text form; null or empty: no proxy. Credentials end at the
    // last '@'; the user name at their first ':'.
    static ProxySetting FromText(const char* text);
    // The text form again ("" when not set): protocol, "://", then
    // "user:password@" when there are credentials, then the server.
    CStr ToText() const;
};
