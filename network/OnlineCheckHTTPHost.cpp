// The real online-check host: HTTPS GETs through KelvorHTTP (no keep-alive)
// to the host the endpoint settings name.
#include "network/KDEndpoints.h"
#include "network/KelvorHTTP.h"
#include "network/OnlineCheckHost.h"

namespace {

class HTTPOnlineCheckHost final : public OnlineCheckHost {
public:
    OnlineCheckAnswer Get(const char* proxy, const char* path, int timeoutSeconds) override {
        http_.SetProxyServer(proxy);
        KelvorHTTPResult result;
        const CStr host = KDEndpoints::Get(KDEndpoint::OnlineCheck);
        http_.Get(result, true, host.GetString(), path, nullptr, timeoutSeconds);
        OnlineCheckAnswer answer;
        answer.status = result.status;
        answer.headers = result.headers;
        answer.body = result.body;
        return answer;
    }

private:
    KelvorHTTP http_;  // the client of this host's requests
};

}  // namespace

std::unique_ptr<OnlineCheckHost> OnlineCheckHost::CreateHTTP() { return std::make_unique<HTTPOnlineCheckHost>(); }
