#pragma once
// KDGatewayConnection: the service's link to the message gateway. One thread
// ("KDGatewayConnection") long-polls "/gateway/receive" over HTTPS, cuts the
// stream into messages, hands requests to the protocol handlers and keeps
// responses for the senders waiting on them. Sending POSTs each part to
// "/gateway/send". The connection never reconnects by itself: when its thread
// ends, the owner calls Connect again later.
//
// Secrets: the login ticket and token travel in the URLs; the HTTP clients'
// traffic log is off and every debug line passes RedactSecrets.
//
// Ownership: handlers and observers are not owned and must outlive their
// registration; channels are owned. Thread safety: every public call may come
// from any thread, except that handlers (run on the connection's thread) must
// not wait for a gateway response. Failures: KDException, 135
// "xGatewayTransport" for gateway failures and time-outs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/AsyncThread.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "network/KelvorHTTP.h"
#include "xmlrpc/KDGatewayMessage.h"
#include "xmlrpc/KDGatewayParts.h"
#include "xmlrpc/KDGatewayRequester.h"

class KDException;
class KDGatewayConnection;

class KDGatewayMessageHandler {
public:
    virtual ~KDGatewayMessageHandler() = default;
    // Runs on the connection's thread; the message stays the connection's.
    virtual void OnGatewayMessage(KDGatewayConnection* connection, KDGatewayMessage* message) = 0;
};

class KDGatewayConnectionObserver {
public:
    virtual ~KDGatewayConnectionObserver() = default;
    virtual void GatewayConnectionLost() = 0;
    virtual void GatewayConnected() = 0;
};

struct KDGatewayChannel {
    KDGatewayAddress address;  // given by the postmaster on joining
    CStr name;                 // name joined under
};

class KDGatewayConnection : public AsyncThread, public KDGatewayRequester {
public:
    static constexpr int MaxHandlers = 16;
    static constexpr int PollTimeoutSeconds = 70;
    static constexpr int SendTimeoutSeconds = 10;
    static constexpr int SendTries = 3;
    static constexpr unsigned JoinTimeoutSeconds = 15;
    static constexpr unsigned LeaveTimeoutSeconds = 30;

    // Where the gateway host comes from (called by SetLoginTicket with the
    // packed proxy); by default the server-side option "gatewayserver" with
    // the endpoints table's "gateway" as its default.
    using HostSource = std::function<CStr(const CStr& proxy)>;

    explicit KDGatewayConnection(std::shared_ptr<KDClock> clock = KDClock::System(), HostSource hostSource = {},
                                 bool https = true);
    ~KDGatewayConnection() override;

    // Stores the ticket and looks up the gateway host. Queries built by an
    // earlier Connect stay as they are.
    void SetLoginTicket(const char* ticket);
    CStr GetLoginTicket();
    void SetProxy(const char* packedProxy);
    CStr GetPackedProxy();
    bool IsConnected() const { return connected_.load(); }

    // True when the pair is registered (already or now); false when all 16
    // entries are taken.
    bool RegisterProtocolHandler(uint8_t protocol, KDGatewayMessageHandler* handler);
    bool UnregisterProtocolHandler(uint8_t protocol, KDGatewayMessageHandler* handler);
    void RegisterConnectionObserver(KDGatewayConnectionObserver* observer);
    void UnregisterConnectionObserver(KDGatewayConnectionObserver* observer);

    // The id connection failures are reported under; allocated on first use,
    // kept until a connection succeeds.
    int GatewayConnectExceptionActivityID();

    // Starts the long poll and waits until it reaches the gateway or ends.
    // Returns at once when the thread runs. Fails with 135 "Connection to
    // gateway failed." (the next attempt draws a new token).
    void Connect();
    // Stops the thread and waits for it; waiting senders are woken.
    void Disconnect();

    // Sends every part of message (host order), up to 3 tries per part.
    void SendMessage(KDGatewayMessage& message);
    // Gives request the next id, sends it and waits for its response.
    void SendMessage(KDGatewayMessage& request, KDGatewayMessage& reply, unsigned timeoutSeconds);
    std::unique_ptr<KDGatewayMessage> SendMessageWithReply(std::unique_ptr<KDGatewayMessage> message,
                                                           unsigned timeoutSeconds) override;
    // Takes the whole response to request into reply; false when none is there.
    bool PopResponseTo(const KDGatewayMessage& request, KDGatewayMessage& reply);
    // Bytes gathered so far of a response to request still arriving, or 0.
    size_t IsBuildingResponseTo(const KDGatewayMessage& request) const;

    KDGatewayAddress JoinChannel(const char* name);
    bool LeaveChannel(const KDGatewayAddress& address);
    bool LeaveChannel(const char* name);
    // A copy of the first channel that matches; false when none.
    bool GetChannel(const KDGatewayAddress& address, KDGatewayChannel& channel);
    bool GetChannel(const char* name, KDGatewayChannel& channel);
    static CStr ChannelNameForPublicKey(const char* key);

    void ShutdownAsyncThread() override;

protected:
    void ExecuteAsyncThread() override;

private:
    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context);
    static void OnProgress(void* self);
    void OnReceiveIdle();
    void Deliver(std::unique_ptr<KDGatewayMessage> message);
    void WakeSenders();
    // Ends the thread after a failed or refused poll.
    void PollEnded(const KDException* failure);
    void SendPart(const CStr& body);
    void ForEachObserver(bool connected);
    CStr Host();

    std::shared_ptr<KDClock> clock_;  // every wait and time-out
    HostSource hostSource_;           // gateway host lookup
    bool https_;                      // false only for plain test stand-ins

    std::atomic<uint64_t> messageId_{0};  // last id given out
    KFastMutex settingsLock_;             // guards the texts below
    CStr host_;                           // gateway host[:port]
    CStr ticket_;                         // login ticket, emptied on 401/403
    CStr proxy_;                          // packed proxy
    CStr sendQuery_;                      // "token=..."
    CStr receiveQuery_;                   // "ticket=...&token=..."

    std::mutex responseLock_;                                   // guards responses_ and wakeups_
    std::condition_variable responseArrived_;                   // a response came or the poll ended
    uint64_t wakeups_ = 0;                                      // counts notifications, so none is lost
    std::vector<std::unique_ptr<KDGatewayMessage>> responses_;  // whole responses not yet taken
    std::vector<uint32_t> waitingIds_;                          // ids senders wait for; other responses are dropped

    std::atomic<bool> connected_{false};     // the poll reached the gateway
    std::atomic<bool> notYetReached_{true};  // no poll has reached the gateway yet
    std::atomic<bool> pollPending_{false};   // current poll has not reached it yet

    std::mutex handlerLock_;                                                   // guards handlers_
    std::pair<uint8_t, KDGatewayMessageHandler*> handlers_[MaxHandlers] = {};  // null handler: free
    std::mutex observerLock_;                                                  // guards observers_
    std::vector<KDGatewayConnectionObserver*> observers_;                      // not owned
    std::mutex sendLock_;                                                      // one message's parts at a time
    uint8_t sendPacket_ = 255;                                                 // last packet number sent
    KelvorHTTP pollHttp_;                                                      // long poll client
    KelvorHTTP sendHttp_;                                                      // send client
    KDGatewayReceiver receiver_;                                               // stream reader and reassembly
    std::mutex channelLock_;                                                   // guards channels_
    std::vector<std::unique_ptr<KDGatewayChannel>> channels_;                  // joined channels
    std::atomic<int> activityId_{0};                                           // connect failures' id, 0 for none
    int pollStatus_ = 0;                                                       // status of the running poll
};
