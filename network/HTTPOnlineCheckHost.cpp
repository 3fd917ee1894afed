// Temporary: the real host needs the HTTP client, which lands separately.
// Until then every request fails like a host that cannot be reached.
#include "foundation/KDException.h"
#include "network/OnlineCheckHost.h"

namespace {

class UnreachableHost final : public OnlineCheckHost {
public:
    OnlineCheckAnswer Get(const char*, const char* path, int) override {
        KD_THROW(xConnectFailed, "HTTP connection failed: no HTTP client [%s]", path);
    }
};

}  // namespace

std::unique_ptr<OnlineCheckHost> OnlineCheckHost::CreateHTTP() { return std::make_unique<UnreachableHost>(); }
