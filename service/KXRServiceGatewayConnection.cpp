// KXRServiceGatewayConnection: login, connection attempts, channels and the
// server name. The protocol handlers are in KXRServiceGatewayProtocols.cpp.
#include "service/KXRServiceGatewayConnection.h"

#include <algorithm>

#include "configuration/GlobalConfig.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"
#include "foundation/KelvorPortHost.h"
#include "network/KDWebServices.h"
#include "service/KDService.h"

namespace {

// The login used when the seams bring none. The prefixes in account keep the two kinds of identity
// apart: user id 42 becomes "id:42", a login name "42" becomes "name:42".
CStr WebServicesLogin(const KDLoginCredential& credential, const ConfigProxyServer* proxy, ECCKeyManager* keys,
                      CStr* account) {
    bool isSubAccount = false;
    int32_t userId = 0;
    CStr ticket = KDWebServices::GetLoginTicket(credential, isSubAccount, proxy, nullptr, nullptr, 0, false, nullptr,
                                                nullptr, false, 0, keys, &userId, nullptr, nullptr, nullptr);
    // The user id names the account; the login name stands in when none came.
    if (account) *account = userId != 0 ? CStr::FormatStatic("id:%d", int(userId)) : "name:" + credential.userName;
    return ticket;
}

}  // namespace

// The clock default is worked out three times because the two bases are built before clock_
// exists.
KXRServiceGatewayConnection::KXRServiceGatewayConnection(KXRServiceGatewaySeams seams)
    : KDServiceGatewayConnection(seams.clock ? seams.clock : KDClock::System(), std::move(seams.hostSource),
                                 seams.https),
      KDServiceProxy(seams.clock ? seams.clock : KDClock::System()),
      clock_(seams.clock ? seams.clock : KDClock::System()),
      login_(seams.login ? std::move(seams.login) : WebServicesLogin),
      keys_(std::make_shared<ECCKeyManager>()) {
    // This object handles both protocols; the destructor has to unregister the same two pairs.
    RegisterProtocolHandler(kgpXmlRpc, this);
    RegisterProtocolHandler(kgpVerification, this);
}

KXRServiceGatewayConnection::~KXRServiceGatewayConnection() {
    // The thread calls into the parts of this object that go first.
    Disconnect();
    UnregisterProtocolHandler(kgpXmlRpc, this);
    UnregisterProtocolHandler(kgpVerification, this);
}

// The service lock covers the manager lookup and the fetching of its settings, and ends on return,
// so callers work on the result without holding it.
std::unique_ptr<GlobalConfig> KXRServiceGatewayConnection::ActiveConfiguration() {
    KDService* service = GetService();
    if (!service) return nullptr;
    auto lock = service->LockService();
    IKDManager* manager = service->GetManager();
    return manager ? manager->GetActiveConfiguration() : nullptr;
}

// Logs in without holding guestLock_, then swaps the results in under it. Each early return leaves
// the previous keys, nonce, account and guests untouched.
bool KXRServiceGatewayConnection::ObtainLoginTicket(int& retryDelaySeconds) {
    std::unique_ptr<GlobalConfig> config = ActiveConfiguration();
    if (!config || config->loginAccount.userName.value.IsEmpty()) {
        retryDelaySeconds = NoAccountRetrySeconds;
        if (kelvorDebugLevel > 3) ExternDebugPrint("AttemptToConnect with no login account");
        return false;
    }
    KDLoginCredential credential;
    credential.userName = config->loginAccount.userName.value;
    credential.password = config->loginAccount.password.value;
    // A fresh key manager is filled instead of the current one, so a thread that got the old set
    // from Keys() never sees it half changed.
    auto keys = std::make_shared<ECCKeyManager>();
    CStr account;
    const CStr ticket = login_(credential, &config->proxyServer, keys.get(), &account);
    if (ticket.IsEmpty()) {
        retryDelaySeconds = FailedLoginRetrySeconds;
        if (kelvorDebugLevel > 2) ExternDebugPrint("Gateway login failed; next try in %d s", retryDelaySeconds);
        return false;
    }
    char nonce[NonceLength + 1];
    GetRandomHexString(nonce, NonceLength);
    {
        std::lock_guard<std::mutex> lock(guestLock_);
        // Guests survive a new ticket for the same account: "id:7" after "id:7" keeps them, "id:8"
        // after "id:7" clears them.
        if (account_ != account) guests_.clear();
        account_ = account;
        keys_ = std::move(keys);
        nonce_ = nonce;
    }
    SetProxy(config->proxyServer.GetPackedString());
    // The ticket goes in last: AttemptToConnect skips the login once one is set, so the keys, the
    // nonce and the proxy must be in place by then.
    SetLoginTicket(ticket);
    return true;
}

// The retry delay is written only when obtaining a ticket fails. If Connect returns without a
// connection, the result is false and the caller's delay stays as it was.
bool KXRServiceGatewayConnection::AttemptToConnect(int& retryDelaySeconds) {
    if (GetLoginTicket().IsEmpty() && !ObtainLoginTicket(retryDelaySeconds)) return false;
    Connect();
    if (!IsConnected()) return false;
    JoinAccountChannels();
    return true;
}

void KXRServiceGatewayConnection::JoinAccountChannels() {
    // The list is fetched once, so all passes work on the same keys even if keys_ is replaced
    // meanwhile.
    const std::unique_ptr<KelvorStringArray> keys = Keys()->GetPublicKeys();
    for (int retries = 0;; ++retries) {
        try {
            // Each pass starts again at the first key, so channels joined before a failure are
            // joined once more.
            for (int i = 0; i < keys->Count(); ++i) JoinChannel(ChannelNameForPublicKey(*keys->GetAt(i)));
            return;
        } catch (KDException& e) {
            // The count starts at 0: failures at 0 to 4 pause and try again, and the sixth, at 5,
            // disconnects and rethrows. The pauses add up to 2.5 s at most.
            if (retries >= JoinRetries) {
                // Disconnected, the next attempt starts over instead of finding
                // a connection without its channels.
                Disconnect();
                KD_RETHROW(e);
            }
        }
        clock_->SleepMs(JoinRetryPauseMs);
    }
}

// Reads the name anew on each call and refills the cache; the test for a cached name is in
// HandleIdentification. Settings that cannot be read, or an empty name in them, lead to the host's
// name.
CStr KXRServiceGatewayConnection::GetServerName() {
    CStr name;
    try {
        std::unique_ptr<GlobalConfig> config = ActiveConfiguration();
        if (config) name = config->computerName.value;
    } catch (KDException&) {
        name.Empty();
    }
    if (name.IsEmpty()) name = GetComputerNameUTF8();
    // Taken only now, so nameLock_ is not held while ActiveConfiguration waits for the service
    // lock.
    std::lock_guard<std::mutex> lock(nameLock_);
    serverName_ = name;
    return serverName_;
}

void KXRServiceGatewayConnection::OnConfigurationChanged() {
    KDServiceProxy::OnConfigurationChanged();
    // Read again on the next identification: the manager may raise this with
    // its own lock held, so the settings are not asked for from here.
    std::lock_guard<std::mutex> lock(nameLock_);
    // An empty name marks the cache as stale, which makes HandleIdentification call GetServerName.
    serverName_.Empty();
}

CStr KXRServiceGatewayConnection::GetLoginNonce() {
    std::lock_guard<std::mutex> lock(guestLock_);
    return nonce_;
}

size_t KXRServiceGatewayConnection::GuestCount() {
    std::lock_guard<std::mutex> lock(guestLock_);
    return guests_.size();
}

// Returns a shared pointer, so the caller's key set stays alive even if a new login replaces keys_
// during its use.
std::shared_ptr<ECCKeyManager> KXRServiceGatewayConnection::Keys() {
    std::lock_guard<std::mutex> lock(guestLock_);
    return keys_;
}

// Goes by the sender's address alone; addresses enter the list in HandleIdentification once a
// signature has been verified.
bool KXRServiceGatewayConnection::IsValidXMLRPCSender(const KDGatewayMessage& message) {
    std::lock_guard<std::mutex> lock(guestLock_);
    return std::find(guests_.begin(), guests_.end(), message.header.address) != guests_.end();
}
