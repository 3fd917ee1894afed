// The proxy setting parsed once from its text form, and written back.
#include <gtest/gtest.h>

#include <string>

#include "foundation/ProxySetting.h"

namespace {

// The port counts only if it is a whole number from 1 to 65535; otherwise the colon and what
// follows stay in the host and the port is 0. In the credentials the first colon separates user
// and password, so bob:pa:ss gives the password pa:ss. An unknown protocol such as gopher is
// dropped and treated as ptHttp.
TEST(ProxySetting, ParsesTheTextForm) {
    const struct {
        const char* text;
        ProxyType type;
        const char* host;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"proxy.example:3128", ptHttp, "proxy.example", 3128, "", ""},
        {"socks5://u:pw@proxy:1080", ptSocks5, "proxy", 1080, "u", "pw"},
        {"socks5://u:@proxy:1080", ptSocks5, "proxy", 1080, "u", ""},
        {"http://bob:pa:ss@127.0.0.1:8080", ptHttp, "127.0.0.1", 8080, "bob", "pa:ss"},
        {"http://a@b:c@host:1", ptHttp, "host", 1, "a@b", "c"},  // credentials end at the last '@'
        {"http10://only-user@host", ptHttp10, "host", 0, "only-user", ""},
        {"socks5hn://[::1]:1080", ptSocks5hn, "[::1]", 1080, "", ""},
        {"socks4a://[::1]", ptSocks4a, "[::1]", 0, "", ""},
        {"gopher://host:80", ptHttp, "host", 80, "", ""},
        {"host:0", ptHttp, "host:0", 0, "", ""},  // not a port: all host, as given
        {"host:65536", ptHttp, "host:65536", 0, "", ""},
        {"host:80x", ptHttp, "host:80x", 0, "", ""},
    };
    for (const auto& c : cases) {
        // Names the failing input, since the expectations below print only the field that differs.
        SCOPED_TRACE(c.text);
        const ProxySetting p = ProxySetting::FromText(c.text);
        EXPECT_TRUE(p.IsSet());
        EXPECT_EQ(p.type, c.type);
        EXPECT_STREQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_STREQ(p.user, c.user);
        EXPECT_STREQ(p.password, c.password);
    }
}

TEST(ProxySetting, EmptyTextIsNoProxy) {
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        const ProxySetting p = ProxySetting::FromText(text);
        EXPECT_FALSE(p.IsSet());
        EXPECT_FALSE(p.HasCredentials());
        EXPECT_STREQ(p.ToText(), "");
    }
}

TEST(ProxySetting, TextFormSurvivesTheRoundTrip) {
    // These texts are already in the form ToText writes: protocol present, port left out when it
    // is 0, and a colon after the user even when the password is empty, as in u:@h.
    for (const char* text :
         {"http://proxy:3128", "socks5://u:pw@proxy:1080", "socks4://[::1]:9050", "http10://u:@h", "socks5hn://h"}) {
        EXPECT_STREQ(ProxySetting::FromText(text).ToText(), text);
    }
    EXPECT_STREQ(ProxySetting::FromText("proxy:8080").ToText(), "http://proxy:8080");
}

TEST(ProxySetting, ProtocolNames) {
    EXPECT_STREQ(ProxyProtocolName(ptSocks5hn), "socks5hn");
    // A value outside the named types gives empty text, not a null pointer.
    EXPECT_STREQ(ProxyProtocolName(static_cast<ProxyType>(6)), "");
    EXPECT_EQ(ProxyTypeFromProtocol("socks4a"), ptSocks4a);
    // Protocol names match in lower case only. Anything else, null included, falls back to ptHttp.
    EXPECT_EQ(ProxyTypeFromProtocol("SOCKS5"), ptHttp);
    EXPECT_EQ(ProxyTypeFromProtocol(nullptr), ptHttp);
}

}  // namespace
