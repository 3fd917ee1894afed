// KXRServiceGatewayConnection: the handlers of the identification (3) and
// XML-RPC (2) protocols.
#include <unistd.h>

#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortHost.h"
#include "foundation/MD5Helper.h"
#include "service/KDService.h"
#include "service/KXRServiceGatewayConnection.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRStruct.h"

namespace {

constexpr unsigned HostNameBytes = 128;

CStr HostName() {
    char name[HostNameBytes + 1] = {};
    if (gethostname(name, HostNameBytes) != 0) return {};
    // gethostname need not terminate a name it cuts off, so the extra byte of the buffer is set
    // here.
    name[HostNameBytes] = '\0';
    return name;
}

// A failed lookup gives an empty string, so the identification answer still carries "ip", just
// without a value.
CStr HostAddress() {
    char address[64] = {};
    return GetHostIPAddress(nullptr, address) ? CStr(address) : CStr();
}

}  // namespace

// Picks the handler by protocol and sends its text back to the sender under the same protocol.
// Messages of other protocols are dropped without an answer, and so is an empty reply.
void KXRServiceGatewayConnection::OnGatewayMessage(KDGatewayConnection* connection, KDGatewayMessage* message) {
    KDGatewayMessageType replyType = kgmResponse;
    CStr reply;
    KDGatewayProtocol protocol;
    if (message->header.protocol == kgpXmlRpc) {
        protocol = kgpXmlRpc;
        reply = HandleXmlRpc(*message);
    } else if (message->header.protocol == kgpVerification) {
        protocol = kgpVerification;
        reply = HandleIdentification(*message, replyType);  // failures reach the connection's handler loop
    } else {
        return;
    }
    if (reply.IsEmpty()) return;
    // A KDException while sending is logged at most and ends here. The handlers run outside this
    // block, so a failure in HandleIdentification leaves the method instead.
    try {
        auto answer = KDGatewayMessage::CreateMessage(message->header.address, protocol, replyType, reply);
        answer->header.messageId = message->header.messageId;
        connection->SendMessage(*answer);
    } catch (KDException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Error sending response to gateway message!");
    }
}

// The guest check comes before the service lookup, so a call from an unlisted sender never reaches
// the dispatcher. The refusal is thrown inside the try block and so goes back as a fault document
// like other failures.
CStr KXRServiceGatewayConnection::HandleXmlRpc(const KDGatewayMessage& message) {
    try {
        if (!IsValidXMLRPCSender(message)) KD_THROW_MSG(xInvalidXmlRpcClient, "Not in the guest list.");
        KDService* service = GetService();
        if (!service) KD_THROW_MSG(xNotConfigured, "The service is not running.");
        // The cast selects the proxy base of this object, which has several bases, as the default
        // callable.
        return service->GetDispatcher()->HandleRequest(static_cast<KDServiceProxy*>(this), message.contents);
    } catch (KDException& e) {
        KXRMethodResponse fault;
        fault.SetFault(&e);
        return fault.GetText();
    }
}

// Hashes the nonce text first and the address second, 48 bytes for a 32-character nonce and a
// 16-byte address. A signer works from this exact digest, so changing the order or the content
// would make its signatures fail.
void KXRServiceGatewayConnection::Digest(const KDGatewayAddress& address, unsigned char digest[16]) {
    const CStr nonce = GetLoginNonce();
    MD5Helper md5;
    md5.UpdateHash(nonce.GetString(), int64_t(nonce.Len()));
    md5.UpdateHash(address.bytes, int64_t(sizeof address.bytes));
    md5.FinalizeHash(digest);
}

// Keeps no record of pending sign requests: the digest is worked out again for each message. A
// login between the sign request and the signature changes the nonce, so a signature over the
// earlier digest is no longer recognized and the sender has to ask again.
CStr KXRServiceGatewayConnection::HandleIdentification(const KDGatewayMessage& message,
                                                       KDGatewayMessageType& replyType) {
    CStr name;
    {
        // Released before GetServerName is called, because that method takes nameLock_ itself and
        // a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(nameLock_);
        name = serverName_;
    }
    if (name.IsEmpty()) name = GetServerName();
    KXRStruct answer;
    answer.Insert("name", name);
    answer.Insert("hostname", HostName());
    answer.Insert("ip", HostAddress());

    unsigned char digest[MD5Helper::DigestLength];
    Digest(message.header.address, digest);
    if (message.header.type == kgmSignRequest) {
        static const char hex[] = "0123456789abcdef";
        CStr text;
        // High half first: the byte 0xa3 is written as "a3", and 16 bytes give 32 characters.
        for (unsigned char byte : digest) {
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
        answer.Insert("signThis", text);
        replyType = kgmSignRequestAnswer;
    } else if (message.header.type == kgmSignature) {
        KXRStruct request;
        request.DeserializeFrom(message.contents);
        const CStr signature = request.LookupStringValue("signature");
        // Checked against the raw 16 bytes, not the hex text sent as "signThis". Keys() locks
        // guestLock_ itself, so this call has to stay outside the locked block below.
        const bool verified = Keys()->IsSignatureRecognized(digest, sizeof digest, signature);
        if (verified) {
            std::lock_guard<std::mutex> lock(guestLock_);
            // A sender that proves itself again is not added twice.
            if (std::find(guests_.begin(), guests_.end(), message.header.address) == guests_.end())
                guests_.push_back(message.header.address);
        }
        // A signature that is not recognized is still answered, with false, and does not remove an
        // address that is already on the list.
        answer.Insert("verified", verified);
        replyType = kgmSignatureAnswer;
    } else {
        replyType = kgmResponse;
    }
    return answer.Serialize();
}
