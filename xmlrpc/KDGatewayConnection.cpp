/*
 * Keeps a two-way message link to a gateway over HTTP. A background thread holds a streaming poll
 * open on one HTTP object and feeds its bytes to receiver_, which hands finished messages to
 * Deliver; outgoing messages are POSTed through a second HTTP object, so a long poll does not hold
 * them up. Deliver queues responses for the sender waiting on that message ID and passes other
 * messages to the handlers of their protocol. Set the proxy first, then the login ticket, which
 * also looks up the host, then call Connect. Handlers and observers are called from copied lists,
 * after the list's lock is released.
 */
#include "xmlrpc/KDGatewayConnection.h"

#include <algorithm>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "foundation/KRandom.h"
#include "foundation/KRedact.h"
#include "foundation/KServiceHooks.h"
#include "network/KDEndpoints.h"
#include "network/ServerSideSettings.h"

namespace {

// Used when the constructor is given no host source. The proxy is passed along because the
// settings lookup may have to go through it.
CStr DefaultGatewayHost(const CStr& proxy) {
    return ServerSideSettings::Instance().GetSetting("gatewayserver", KDEndpoints::Get(KDEndpoint::Gateway), proxy, -1);
}

// Logs when the debug level is above the given one: level 1 needs a debug level of at least 2,
// level 2 at least 3.
void LogFailure(int level, const KDException& e, const char* text) {
    if (kelvorDebugLevel.load() > level) ExternDebugPrintException(etError, e, "%s", text);
}

}  // namespace

KDGatewayConnection::KDGatewayConnection(std::shared_ptr<KDClock> clock, HostSource hostSource, bool https)
    : AsyncThread("KDGatewayConnection"),
      clock_(std::move(clock)),
      hostSource_(hostSource ? std::move(hostSource) : HostSource(DefaultGatewayHost)),
      https_(https),
      receiver_([this](std::unique_ptr<KDGatewayMessage> message) { Deliver(std::move(message)); }) {
    for (KelvorHTTP* http : {&pollHttp_, &sendHttp_}) {
        http->SetKeepAlive(true);
        http->logTraffic = false;  // the URLs carry the ticket and token
    }
    // With "Expect: 100-continue" a client waits for the server's go-ahead before sending the
    // body; leaving it out spares the posts that wait.
    sendHttp_.useExpectContinue = false;
}

// The poll thread runs this class's methods and uses its members, so it has to end while the
// object is still whole. The base destructor would be too late, as the members are gone by then.
KDGatewayConnection::~KDGatewayConnection() { ShutdownAndWait(); }

void KDGatewayConnection::SetLoginTicket(const char* ticket) {
    // Proxy and host are fetched before settingsLock_ is taken: GetPackedProxy takes that lock
    // itself, and the host source may be slow. The host is looked up with the proxy set at this
    // moment, so a later SetProxy does not change host_.
    CStr proxy = GetPackedProxy();
    CStr host = hostSource_(proxy);
    std::lock_guard<KFastMutex> guard(settingsLock_);
    ticket_ = ticket ? ticket : "";
    host_ = host;
}

CStr KDGatewayConnection::GetLoginTicket() {
    std::lock_guard<KFastMutex> guard(settingsLock_);
    return ticket_;
}

void KDGatewayConnection::SetProxy(const char* packedProxy) {
    {
        std::lock_guard<KFastMutex> guard(settingsLock_);
        proxy_ = packedProxy ? packedProxy : "";
    }
    pollHttp_.SetProxyServer(packedProxy ? packedProxy : "");
    sendHttp_.SetProxyServer(packedProxy ? packedProxy : "");
}

CStr KDGatewayConnection::GetPackedProxy() {
    std::lock_guard<KFastMutex> guard(settingsLock_);
    return proxy_;
}

CStr KDGatewayConnection::Host() {
    std::lock_guard<KFastMutex> guard(settingsLock_);
    return host_;
}

// A slot is free when its handler is null. Returns true if the pair is already registered and
// false if no slot is free, since the table does not grow here.
bool KDGatewayConnection::RegisterProtocolHandler(uint8_t protocol, KDGatewayMessageHandler* handler) {
    std::lock_guard<std::mutex> guard(handlerLock_);
    // The whole table is searched for the pair before a free slot is taken; otherwise a repeated
    // registration could fill a second slot and the handler would get each message twice.
    for (auto& entry : handlers_)
        if (entry.second == handler && entry.first == protocol) return true;
    for (auto& entry : handlers_) {
        if (entry.second == nullptr) {
            entry = {protocol, handler};
            return true;
        }
    }
    return false;
}

bool KDGatewayConnection::UnregisterProtocolHandler(uint8_t protocol, KDGatewayMessageHandler* handler) {
    std::lock_guard<std::mutex> guard(handlerLock_);
    for (auto& entry : handlers_) {
        if (entry.second == handler && entry.first == protocol) {
            entry = {0, nullptr};
            return true;
        }
    }
    return false;
}

// Duplicates are not filtered: an observer registered twice is called twice per event, and one
// Unregister call removes both entries.
void KDGatewayConnection::RegisterConnectionObserver(KDGatewayConnectionObserver* observer) {
    std::lock_guard<std::mutex> guard(observerLock_);
    observers_.push_back(observer);
}

void KDGatewayConnection::UnregisterConnectionObserver(KDGatewayConnectionObserver* observer) {
    std::lock_guard<std::mutex> guard(observerLock_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// Works on a copy of the list, so an observer may register or unregister from its callback without
// deadlocking on observerLock_. GatewayConnected runs on the thread that called Connect,
// GatewayConnectionLost on the poll thread. A KDException from one observer does not keep the next
// from being told.
void KDGatewayConnection::ForEachObserver(bool connected) {
    std::vector<KDGatewayConnectionObserver*> observers;
    {
        std::lock_guard<std::mutex> guard(observerLock_);
        observers = observers_;
    }
    for (auto* observer : observers) {
        try {
            if (connected)
                observer->GatewayConnected();
            else
                observer->GatewayConnectionLost();
        } catch (const KDException& e) {
            LogFailure(1, e, "Error");
        }
    }
}

// Gives failed connection attempts one shared activity ID until Connect succeeds and resets it to
// 0.
int KDGatewayConnection::GatewayConnectExceptionActivityID() {
    int id = activityId_.load();
    if (id == 0) {
        int fresh = static_cast<int>(KDException::AllocateExceptionActivityID());
        // If another thread stored an ID first, the exchange fails and loads that ID into id, so
        // both threads return the same one.
        if (activityId_.compare_exchange_strong(id, fresh)) id = fresh;
    }
    return id;
}

// Does nothing if the poll thread is already running. Otherwise it resets the state of the last
// connection, starts the thread, blocks until the gateway answers or the poll ends, and re-joins
// the known channels. Throws xGatewayTransport if the gateway was not reached.
void KDGatewayConnection::Connect() {
    if (AsyncThreadRunning()) return;
    // SendMessage increments before use, so the first request of a connection gets ID 2.
    messageId_.store(1);
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        sendPacket_ = 255;
    }
    {
        // Answers meant for an earlier connection must never meet a new request.
        std::lock_guard<std::mutex> guard(responseLock_);
        for (auto& response : responses_) receiver_.Recycle(std::move(response));
        responses_.clear();
    }
    receiver_.Restart();
    {
        std::lock_guard<KFastMutex> guard(settingsLock_);
        // Built just when empty, so a reconnect after a working connection keeps its token. Both
        // queries carry the same token; the ticket goes into the receive query alone.
        if (receiveQuery_.IsEmpty()) {
            // Room for 32 hex digits and the terminating zero.
            char token[33];
            GetRandomHexString(token, 32);
            CStr ticket = URLEncode(ticket_, false, true, kURLSafeGeneral, kURLHexLower);
            CStr encodedToken = URLEncode(token, false, true, kURLSafeGeneral, kURLHexLower);
            receiveQuery_ = CStr::FormatStatic("ticket=%s&token=%s", ticket.GetString(), encodedToken.GetString());
            sendQuery_ = CStr::FormatStatic("token=%s", encodedToken.GetString());
        }
    }
    // Must be cleared before the thread starts. Cleared later, it could wipe out the thread's own
    // success; left set, the wait below would end at once.
    connected_.store(false);
    StartAsyncThread();
    {
        // Woken when the poll reaches the gateway or ends; rechecked every 0.5 s.
        std::unique_lock<std::mutex> lock(responseLock_);
        // PollEnded notifies while its thread is still finishing, so AsyncThreadRunning may still
        // be true at that wake-up. The timed wait makes sure the end is noticed anyway.
        while (!connected_.load() && AsyncThreadRunning())
            responseArrived_.wait_for(lock, std::chrono::milliseconds(500));
    }
    if (!connected_.load()) {
        {
            std::lock_guard<KFastMutex> guard(settingsLock_);
            // Makes the next Connect build new queries with a fresh token and the ticket set by
            // then.
            receiveQuery_.Empty();
        }
        WaitForAsyncShutdown();
        KDException failure(xGatewayTransport, __FILE__, __LINE__, "", "xGatewayTransport",
                            static_cast<const KDException*>(nullptr), "Connection to gateway failed.");
        failure.activityID = GatewayConnectExceptionActivityID();
        throw failure;
    }
    // The names are copied because JoinChannel takes channelLock_ itself and waits for a reply;
    // holding the lock across that call would deadlock.
    std::vector<CStr> names;
    {
        std::lock_guard<std::mutex> guard(channelLock_);
        for (const auto& channel : channels_) names.push_back(channel->name);
    }
    for (const CStr& name : names) {
        try {
            JoinChannel(name);
        } catch (const KDException& e) {
            // The caught exception is const, so the activity ID is set on a copy.
            KDException copy(e);
            copy.activityID = GatewayConnectExceptionActivityID();
            if (kelvorDebugLevel.load() > 1)
                ExternDebugPrintException(etError, copy, "Error re-joining channel %s", name.GetString());
            // A channel that cannot be re-joined ends the whole connection. Connect then returns
            // without throwing and without calling GatewayConnected.
            ShutdownAndWait();
            return;
        }
    }
    // Nonzero when an earlier failure was given an ID. Taking it and writing 0 in one step closes
    // that series, and a later outage starts a new one.
    int id = activityId_.exchange(0);
    if (id != 0) ExternClearException(id);
    ForEachObserver(true);
}

void KDGatewayConnection::Disconnect() { ShutdownAndWait(); }

void KDGatewayConnection::ShutdownAsyncThread() {
    // The request flag has to be set before the wake-up, so that woken senders find
    // ShutdownRequested true and give up instead of waiting again.
    AsyncThread::ShutdownAsyncThread();
    WakeSenders();
}

// Changing wakeups_ under responseLock_ keeps a notification from slipping in between a sender's
// check of the counter and its wait.
void KDGatewayConnection::WakeSenders() {
    {
        std::lock_guard<std::mutex> guard(responseLock_);
        ++wakeups_;
    }
    responseArrived_.notify_all();
}

// Body of the poll thread. A poll that ends with success is followed at once by the next; an
// exception or an error status ends the thread, and it takes a new Connect to start polling again.
void KDGatewayConnection::ExecuteAsyncThread() {
    while (!ShutdownRequested()) {
        pollPending_.store(true);
        // 0 means that no status has arrived yet for this poll. Without the reset, the status of
        // the previous poll would make this one look answered.
        pollStatus_ = 0;
        KelvorHTTPResult result;
        // The lambda returns a copy made under the lock, and that temporary lives until
        // FormatStatic has read it.
        CStr path = CStr::FormatStatic("/gateway/receive?%s",
                                       [&] {
                                           std::lock_guard<KFastMutex> guard(settingsLock_);
                                           return receiveQuery_;
                                       }()
                                           .GetString());
        try {
            pollHttp_.Stream(
                result, https_, Host(), path, nullptr, 0, OnData,
                [](int status, int64_t, CStr, void* self) {
                    static_cast<KDGatewayConnection*>(self)->pollStatus_ = status;
                },
                this, OnProgress, this, PollTimeoutSeconds);
        } catch (const KDException& e) {
            PollEnded(&e);
            return;
        }
        if (!result.IsSuccess()) {
            // The HTTP layer does not count a refused poll as a failure; polling
            // again at once would spin against the gateway.
            if (result.status == 401 || result.status == 403) {
                // 401 and 403 mean the login was turned down, so the ticket is dropped and
                // GetLoginTicket returns an empty string from then on.
                std::lock_guard<KFastMutex> guard(settingsLock_);
                ticket_.Empty();
            }
            KDException refused(xGatewayTransport, __FILE__, __LINE__, "", "xGatewayTransport",
                                static_cast<const KDException*>(nullptr),
                                CStr::FormatStatic("Gateway answered %d.", int{result.status}));
            PollEnded(&refused);
            return;
        }
    }
    PollEnded(nullptr);
}

// Called once as the thread finishes, with null after an orderly end. A failure containing
// xOperationAborted comes from our own shutdown, so it is neither logged nor reported to observers
// as a lost connection.
void KDGatewayConnection::PollEnded(const KDException* failure) {
    if (failure && !failure->HasNestedException(xOperationAborted)) {
        if (notYetReached_.load() || !pollPending_.load()) LogFailure(2, *failure, "Error connecting to gateway.");
        if (ShutdownRequested()) return;
        ForEachObserver(false);
    }
    connected_.store(false);
    pollPending_.store(false);
    notYetReached_.store(false);
    WakeSenders();
}

void KDGatewayConnection::OnData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* self = static_cast<KDGatewayConnection*>(context.userData);
    if (self->pollStatus_ < 200 || self->pollStatus_ > 299) return;  // an error page, not parts
    // Comes before Feed, so the connection counts as established before the first message is
    // delivered, and a requested shutdown stops further data from being handled.
    self->OnReceiveIdle();
    self->receiver_.Feed(data, static_cast<size_t>(length));
}

void KDGatewayConnection::OnProgress(void* self) { static_cast<KDGatewayConnection*>(self)->OnReceiveIdle(); }

// Runs on data and on progress ticks. Status 0 leads just to the shutdown check; the first 2xx
// status, say 200, marks the connection as established and wakes Connect. Error statuses are left
// to ExecuteAsyncThread.
void KDGatewayConnection::OnReceiveIdle() {
    if (pollStatus_ != 0 && (pollStatus_ < 200 || pollStatus_ > 299)) return;
    if (pollStatus_ != 0) {
        bool first = !connected_.exchange(true);
        if (first && kelvorDebugLevel.load() > 0) ExternDebugPrint("Connection to gateway established.");
        pollPending_.store(false);
        notYetReached_.store(false);
        if (first) WakeSenders();
    }
    // Throwing is how a running Stream call is left: the exception ends it and reaches PollEnded,
    // which recognises the code.
    if (ShutdownRequested()) KD_THROW_MSG(xOperationAborted, "Shutdown.");
}

// Owns the message. A response moves into responses_ if its ID is being waited for; other types go
// to the matching handlers and are then recycled. Handlers get a bare pointer and must copy what
// they want to keep.
void KDGatewayConnection::Deliver(std::unique_ptr<KDGatewayMessage> message) {
    if (message->header.type == kgmResponse) {
        {
            std::lock_guard<std::mutex> guard(responseLock_);
            // An answer nobody waits for (late, or meant for an earlier connection).
            if (std::find(waitingIds_.begin(), waitingIds_.end(), message->header.messageId) == waitingIds_.end()) {
                receiver_.Recycle(std::move(message));
                return;
            }
            responses_.push_back(std::move(message));
            ++wakeups_;
        }
        responseArrived_.notify_all();
        return;
    }
    // Collected under the lock and called without it, so a handler may register or unregister
    // handlers itself.
    std::vector<KDGatewayMessageHandler*> targets;
    {
        std::lock_guard<std::mutex> guard(handlerLock_);
        for (auto& entry : handlers_)
            if (entry.second && entry.first == message->header.protocol) targets.push_back(entry.second);
    }
    for (auto* handler : targets) {
        try {
            handler->OnGatewayMessage(this, message.get());
        } catch (const KDException& e) {
            LogFailure(1, e, "Error");
        }
    }
    receiver_.Recycle(std::move(message));
}

void KDGatewayConnection::SendPart(const CStr& body) {
    CStr path = CStr::FormatStatic("/gateway/send?%s",
                                   [&] {
                                       std::lock_guard<KFastMutex> guard(settingsLock_);
                                       return sendQuery_;
                                   }()
                                       .GetString());
    CStr host = Host();
    // Tries up to SendTries times, but just when the HTTP layer throws. An answer with an error
    // status is not retried and throws at once.
    for (int attempt = 1;; ++attempt) {
        KelvorHTTPResult result;
        try {
            sendHttp_.PostString(result, https_, host, path, nullptr, body.GetString(), 0, body.Len(),
                                 SendTimeoutSeconds);
        } catch (const KDException& e) {
            if (attempt < SendTries) continue;
            KD_RETHROW(e);
        }
        if (!result.IsSuccess()) KD_THROW_MSG(xGatewayTransport, "");
        return;
    }
}

void KDGatewayConnection::SendMessage(KDGatewayMessage& message) {
    // Held until all parts are out, so parts of two messages do not mix and sendHttp_ serves one
    // sender at a time.
    std::lock_guard<std::mutex> guard(sendLock_);
    SendGatewayParts(message, sendPacket_, [this](const CStr& body) { SendPart(body); });
}

// Sends a request and blocks until its response arrives. The ID set here overwrites any in the
// request and is what ties the two together. Throws xGatewayTransport on timeout or loss of the
// connection.
void KDGatewayConnection::SendMessage(KDGatewayMessage& request, KDGatewayMessage& reply, unsigned timeoutSeconds) {
    request.header.messageId = static_cast<uint32_t>(++messageId_);
    const uint32_t id = request.header.messageId;
    // Registered before sending, so a quick answer is kept.
    {
        std::lock_guard<std::mutex> guard(responseLock_);
        waitingIds_.push_back(id);
    }
    // Cleans up on each way out, including a throw from the send below. The find always succeeds,
    // because the ID was added just above and is removed nowhere else.
    struct Unregister {
        KDGatewayConnection& c;
        uint32_t id;
        ~Unregister() {
            // Also drops an answer that came after the last look.
            std::lock_guard<std::mutex> guard(c.responseLock_);
            c.waitingIds_.erase(std::find(c.waitingIds_.begin(), c.waitingIds_.end(), id));
            for (auto it = c.responses_.begin(); it != c.responses_.end();) {
                if ((*it)->header.messageId == id) {
                    c.receiver_.Recycle(std::move(*it));
                    it = c.responses_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    } unregister{*this, id};
    SendMessage(request);
    const int64_t timeoutMs = int64_t{timeoutSeconds} * 1000;
    int64_t start = clock_->MonotonicMs();
    size_t lastBuilding = 0;
    while (true) {
        if (PopResponseTo(request, reply)) return;
        {
            std::unique_lock<std::mutex> lock(responseLock_);
            uint64_t seen = wakeups_;
            // Wakes early for any response or shutdown, not just our own answer, hence the loop.
            // The limit of one second makes sure the clock and the connection state are looked at
            // again.
            responseArrived_.wait_for(lock, std::chrono::milliseconds(1000), [&] { return wakeups_ != seen; });
        }
        int64_t now = clock_->MonotonicMs();
        if (now - start >= timeoutMs) {
            size_t building = IsBuildingResponseTo(request);
            // The time limit restarts as long as the partial answer has changed since the last
            // expiry. With a limit of 10 s and 4000 bytes in after 10 s, waiting goes on; if it is
            // still 4000 at 20 s, the loop ends.
            if (building != 0 && building != lastBuilding) start = now;  // a long answer still arriving
            lastBuilding = building;
        }
        if (!connected_.load() || ShutdownRequested() || now - start >= timeoutMs) break;
    }
    // One last look, since the answer may have arrived between the check at the top of the loop
    // and the break.
    if (PopResponseTo(request, reply)) return;
    if (connected_.load() && !ShutdownRequested()) KD_THROW_MSG(xGatewayTransport, "Message send timed out.");
    KD_THROW_MSG(xGatewayTransport, "Connection to gateway lost.");
}

std::unique_ptr<KDGatewayMessage> KDGatewayConnection::SendMessageWithReply(std::unique_ptr<KDGatewayMessage> message,
                                                                            unsigned timeoutSeconds) {
    auto reply = std::make_unique<KDGatewayMessage>();
    SendMessage(*message, *reply, timeoutSeconds);
    return reply;
}

// Moves the answer out of the queue under the lock, then checks and unpacks it without. Returns
// false and leaves reply untouched if there is none yet; throws if the header's length disagrees
// with the contents.
bool KDGatewayConnection::PopResponseTo(const KDGatewayMessage& request, KDGatewayMessage& reply) {
    std::unique_ptr<KDGatewayMessage> found;
    {
        std::lock_guard<std::mutex> guard(responseLock_);
        auto it = std::find_if(responses_.begin(), responses_.end(), [&](const auto& m) {
            return m->header.messageId == request.header.messageId && m->header.type == kgmResponse;
        });
        if (it == responses_.end()) return false;
        found = std::move(*it);
        responses_.erase(it);
    }
    if (found->header.composedLength != found->contents.Len())
        KD_THROW_MSG(xAssertFailed, "msg->composedLength == msg->contents.Len()");
    reply.header = found->header;
    reply.networkOrder = false;
    reply.contents = std::move(found->contents);
    receiver_.Recycle(std::move(found));
    return true;
}

size_t KDGatewayConnection::IsBuildingResponseTo(const KDGatewayMessage& request) const {
    return receiver_.BuildingLength(request.header.messageId, kgmResponse);
}

// Asks the gateway for the channel's address and remembers it under the name, so that Connect can
// join it again later. Sends "join" and the name on two lines, for example "join\nnews".
KDGatewayAddress KDGatewayConnection::JoinChannel(const char* name) {
    auto request = KDGatewayMessage::CreateMessage(KDGatewayAddressOfPostmaster(), kgpChannelControl, kgmRequest,
                                                   CStr::FormatStatic("join\n%s", name));
    KDGatewayMessage reply;
    SendMessage(*request, reply, JoinTimeoutSeconds);
    const char* text = reply.contents.GetString();
    size_t lineEnd = 0;
    while (lineEnd < reply.contents.Len() && text[lineEnd] != '\n') ++lineEnd;
    KDGatewayAddress address;
    // The first line of the reply must be exactly 32 characters that parse as an address; later
    // lines are ignored. The length is tested first, so the 32 characters are known to exist when
    // they are copied.
    if (lineEnd != 32 || !address.FromHex(CStr(text, 32))) KD_THROW_MSG(xAssertFailed, "parts->GetAt(0)->Len() == 32");
    std::lock_guard<std::mutex> guard(channelLock_);
    for (auto& channel : channels_) {
        if (strcmp(channel->name, name) == 0) {
            // A known name gets its new address in place. Adding a second entry would make the
            // next Connect join the channel twice.
            channel->address = address;
            return address;
        }
    }
    channels_.push_back(std::make_unique<KDGatewayChannel>(KDGatewayChannel{address, CStr(name)}));
    return address;
}

// Returns false if the address is unknown. The name is copied and the lock released, because the
// request may wait long for its reply.
bool KDGatewayConnection::LeaveChannel(const KDGatewayAddress& address) {
    CStr name;
    {
        std::lock_guard<std::mutex> guard(channelLock_);
        auto it =
            std::find_if(channels_.begin(), channels_.end(), [&](const auto& c) { return c->address == address; });
        if (it == channels_.end()) return false;
        name = (*it)->name;
    }
    try {
        auto request = KDGatewayMessage::CreateMessage(KDGatewayAddressOfPostmaster(), kgpChannelControl, kgmRequest,
                                                       CStr::FormatStatic("leave\n%s", name.GetString()));
        KDGatewayMessage reply;
        SendMessage(*request, reply, LeaveTimeoutSeconds);
    } catch (const KDException& e) {
        LogFailure(1, e, "Error");
    }
    std::lock_guard<std::mutex> guard(channelLock_);
    // Searches afresh by address, as the list may have changed during the request and the earlier
    // iterator may no longer be valid.
    channels_.erase(
        std::remove_if(channels_.begin(), channels_.end(), [&](const auto& c) { return c->address == address; }),
        channels_.end());
    return true;
}

bool KDGatewayConnection::LeaveChannel(const char* name) {
    KDGatewayChannel channel;
    if (!GetChannel(name, channel)) return false;
    return LeaveChannel(channel.address);
}

// Hands out a copy, so the caller can use it after the lock is gone and the entry has been
// removed. On false, channel is left unchanged.
bool KDGatewayConnection::GetChannel(const KDGatewayAddress& address, KDGatewayChannel& channel) {
    std::lock_guard<std::mutex> guard(channelLock_);
    for (const auto& c : channels_) {
        if (c->address == address) {
            channel = *c;
            return true;
        }
    }
    return false;
}

bool KDGatewayConnection::GetChannel(const char* name, KDGatewayChannel& channel) {
    std::lock_guard<std::mutex> guard(channelLock_);
    for (const auto& c : channels_) {
        if (strcmp(c->name, name) == 0) {
            channel = *c;
            return true;
        }
    }
    return false;
}

// Puts the prefix before the key: "ab12" becomes "acct:ab12".
CStr KDGatewayConnection::ChannelNameForPublicKey(const char* key) { return CStr::FormatStatic("acct:%s", key); }
