#pragma once
// KXRServiceGatewayConnection: the service's gateway connection. It logs in
// to the web services for a ticket and the account's public keys, joins one
// channel "acct:<key>" per key, and serves the two protocols that reach the
// service:
//   3 (identification): type 8 answers type 9 with "name", "hostname", "ip"
//     and "signThis" = hex MD5 of the login nonce and the sender's 16 address
//     bytes; type 10 (a struct with "signature" over that digest) answers
//     type 11 with "verified" and, when an account key verifies it, puts the
//     sender on the guest list; any other type answers type 3 with the three
//     members. A failure there is not answered.
//   2 (XML-RPC): a sender on the guest list has its call answered by the
//     service's dispatcher with this proxy as default callable; anyone else
//     gets a fault 137 "Not in the guest list.". Replies carry the request's
//     message id; a long one travels compressed (protocol 5).
// The guest list keeps each address once and outlives reconnections; a login
// for another account than the one guests proved a key for empties it (their
// proof was for that account's keys).
//
// Ownership: the service owns this object (as its gateway link); the proxy
// part is the service's event sink and default callable.
// Thread safety: messages are handled on the connection's thread one at a
// time; AttemptToConnect and ObtainLoginTicket run on the service loop's
// thread. guestLock_ guards the keys, the nonce, the guest list and the
// account; it is a leaf. The manager's settings are read under the service
// lock (service lock, then the manager's lock).
// Failures: AttemptToConnect passes on Connect's KDException and, after six
// failed passes of channel joins, the last join failure (having disconnected
// first, so the next attempt starts over).

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/ECCKeyManager.h"
#include "network/KDLoginCredential.h"
#include "service/KDServiceGatewayConnection.h"
#include "service/KDServiceGatewayLink.h"
#include "service/KDServiceProxy.h"

class ConfigProxyServer;
class GlobalConfig;

struct KXRServiceGatewaySeams {
    std::shared_ptr<KDClock> clock;              // null: KDClock::System()
    KDGatewayConnection::HostSource hostSource;  // null: the server-side option
    bool https = true;                           // false only for plain test stand-ins
    // The web-service login: the ticket (empty on failure); fills keys with the
    // account's keys and account with who the ticket is for. Null: KDWebServices.
    std::function<CStr(const KDLoginCredential& credential, const ConfigProxyServer* proxy, ECCKeyManager* keys,
                       CStr* account)>
        login;
};

class KXRServiceGatewayConnection : public KDServiceGatewayConnection,
                                    public KDServiceProxy,
                                    public KDGatewayMessageHandler,
                                    public KDServiceGatewayLink {
public:
    static constexpr int NoAccountRetrySeconds = 10;
    static constexpr int FailedLoginRetrySeconds = 300;
    static constexpr int JoinRetries = 5;  // shared by all keys: at most six passes
    static constexpr int JoinRetryPauseMs = 500;
    static constexpr int NonceLength = 32;

    explicit KXRServiceGatewayConnection(KXRServiceGatewaySeams seams = {});
    ~KXRServiceGatewayConnection() override;

    // Ticket (obtained when missing), Connect, then the account channels.
    bool AttemptToConnect(int& retryDelaySeconds) override;
    // The configured login account's ticket and keys. Without an account:
    // false, delay 10 s; a failed login: false, delay 300 s.
    virtual bool ObtainLoginTicket(int& retryDelaySeconds);

    void OnGatewayMessage(KDGatewayConnection* connection, KDGatewayMessage* message) override;
    bool IsValidXMLRPCSender(const KDGatewayMessage& message);
    // The settings' "computerName", else this host's name; cached.
    CStr GetServerName();
    // Queues the event; the cached server name is read again on next use.
    void OnConfigurationChanged() override;

    // For tests and diagnostics.
    CStr GetLoginNonce();
    size_t GuestCount();
    std::shared_ptr<ECCKeyManager> Keys();

    // KDServiceGatewayLink.
    KDServiceProxy* GetServiceProxy() override { return this; }
    bool IsGatewayConnected() override { return IsConnected(); }
    void DisconnectGateway() override { Disconnect(); }
    CStr GetGatewayProxy() override { return GetPackedProxy(); }

private:
    // A copy of the manager's settings, or null without service or manager.
    std::unique_ptr<GlobalConfig> ActiveConfiguration();
    void JoinAccountChannels();
    // The reply text and type of one message; empty text: no reply.
    CStr HandleXmlRpc(const KDGatewayMessage& message);
    CStr HandleIdentification(const KDGatewayMessage& message, KDGatewayMessageType& replyType);
    // MD5 of the nonce text and the address bytes.
    void Digest(const KDGatewayAddress& address, unsigned char digest[16]);

    std::shared_ptr<KDClock> clock_;                 // pause between join passes
    decltype(KXRServiceGatewaySeams::login) login_;  // the web-service login
    std::mutex nameLock_;                            // guards serverName_
    CStr serverName_;                                // cached; empty: read on next use
    std::mutex guestLock_;                           // guards the four fields below
    std::shared_ptr<ECCKeyManager> keys_;            // the account's public keys
    CStr nonce_;                                     // 32 hex characters, new with each ticket
    std::vector<KDGatewayAddress> guests_;           // verified senders, each once
    CStr account_;                                   // who the current keys belong to
};
