// The web-service login: the credential goes in the body of an HTTPS POST,
// never into the query, which the service's access logs keep.
#include <exception>

#include "configuration/ConfigProxyServer.h"
#include "foundation/ECCKeyManager.h"
#include "foundation/KDExceptionText.h"
#include "foundation/KDebugLog.h"
#include "foundation/KHashUtil.h"
#include "foundation/KMachineKey.h"
#include "foundation/KServiceHooks.h"
#include "foundation/KelvorPortHost.h"
#include "network/HTTPFailure.h"
#include "network/KDLoginAnswer.h"
#include "network/KDWebServiceCall.h"
#include "network/KDWebServices.h"

// The activity id shared by the current run of failed logins, with 0 meaning that none is
// outstanding. ReportLoginFailure sets it and a successful GetLoginTicket takes it back to 0. It
// is atomic because logins may overlap.
std::atomic<int32_t> KDWebServices::lastLoginExceptionID{0};

namespace {

// Builds the query part of the login, which describes the machine and the program. The user name,
// password and session id are left to CredentialBody, so do not add them here.
CStr LoginPath(int32_t timestamp, bool reportUsage, const char* computerName, const char* keyText, bool firstUse,
               int64_t usageFlags) {
    CStr keyHash;
    // Only a hash of the key text is sent. Without a key text the hash stays empty and the
    // parameter goes out as "keyhash=".
    if (keyText != nullptr) CalculateHashString(CStr(keyText), keyHash);
    const CStr computer = computerName ? CStr(computerName) : GetComputerNameUTF8();
    // The order of the arguments must follow the placeholders exactly. The usage flags are cast to
    // long to match %ld.
    return CStr::FormatStatic(
        "/sublogin.ashx?timestamp=%d&reportusage=%d&computername=%s&machineid=%s&keyhash=%s&productid=%d"
        "&versionid=%d&platformid=%d&firstuse=%d&usageflags=%ld",
        timestamp, reportUsage ? 1 : 0, WebQueryValue(computer), WebQueryValue(GetMachineKey()), WebQueryValue(keyHash),
        KDWebServices::ProductId, KDWebServices::VersionId, KDWebServices::PlatformId, firstUse ? 1 : 0,
        long(usageFlags));
}

// Each value is escaped, because an "&" or "=" inside a password would otherwise split the form
// into wrong fields.
CStr CredentialBody(const KDLoginCredential& credential) {
    return CStr::FormatStatic("username=%s&password=%s&sessionid=%s", WebQueryValue(credential.userName),
                              WebQueryValue(credential.password), WebQueryValue(credential.sessionId));
}

// Posts the login and reads its answer; throws on every failure.
KDLoginAnswer RequestLogin(const KDLoginCredential& credential, const ConfigProxyServer* proxy, const CStr& path) {
    // Tested before the call object exists, so an empty credential causes no network traffic. The
    // message gives the lengths of the three fields, never their content.
    if (credential.IsEmpty())
        KD_THROW(xMissingLoginInformation,
                 "Attempting to login with missing field(s): %d %d %d.  Please contact Kelvor Disk Vantrel Support.",
                 int(credential.userName.GetLength()), int(credential.password.GetLength()),
                 int(credential.sessionId.GetLength()));
    KDWebServiceCall call(ProxySettingOf(proxy));
    call.PostForm(path, CredentialBody(credential));
    const KelvorHTTPResult& result = call.Result();
    // Has to come before RequireSuccess, so that a 403 is reported as xAccountLoginFailed and not
    // as a general HTTP failure.
    if (result.status == 403) KD_THROW_HTTP(xAccountLoginFailed, "Unable to login.", result);
    call.RequireSuccess();
    KDLoginAnswer answer;
    if (!ParseLoginAnswer(result.body, answer)) KD_THROW_HTTP(xHTTPBadResult, "", result);
    // A 2xx answer without a ticket is a refused login, not a success.
    if (answer.ticket.IsEmpty()) KD_THROW_HTTP(xAccountLoginFailed, "Unable to login.", result);
    return answer;
}

// Hands the keys from the answer to the caller's key manager; a null manager means the caller does
// not want them. The account key may be public or private, as the answer states, while a
// sub-account key is added as a private one.
void AddKeys(ECCKeyManager* keys, const KDLoginAnswer& answer) {
    if (keys == nullptr) return;
    if (answer.hasAccountKey) {
        if (answer.accountKeyIsPublic)
            keys->AddPublicKey(answer.accountKey.GetString());
        else
            keys->AddPrivateKey(answer.accountKey.GetString());
    }
    if (answer.subAccountKey.NotEmpty()) keys->AddPrivateKey(answer.subAccountKey.GetString());
}

// Failures share one activity id until a login succeeds, so the front end
// shows one entry however often the login fails.
void ReportLoginFailure(KDException& e, CStr* errorText, std::unique_ptr<KDException>* lastException) {
    // The server's own message is preferred, with the formatted exception as the fallback when the
    // server sent none.
    if (errorText != nullptr) *errorText = e.serverMessage.NotEmpty() ? e.serverMessage : FormatExceptionBasic(&e);
    if (errorText != nullptr && lastException != nullptr) *lastException = e.Copy();
    int32_t id = KDWebServices::lastLoginExceptionID.load();
    if (id == 0) {
        const int32_t fresh = static_cast<int32_t>(KDException::AllocateExceptionActivityID());
        // Two threads may fail at the same moment and both see 0. The exchange lets one of them
        // store its fresh id; for the other it loads the stored value into id, so both report the
        // same number.
        id = KDWebServices::lastLoginExceptionID.compare_exchange_strong(id, fresh) ? fresh : id;
    }
    e.activityID = id;
    e.AddStackTrace(__FILE__, __LINE__, "");
    if (kelvorDebugLevel.load() > 2) ExternDebugPrintException(etError, e, "Error attempting to log in");
}

}  // namespace

// Returns the ticket, or an empty string after any failure that arrives as a KDException or
// std::exception; such failures are reported through ReportLoginFailure rather than thrown.
// Callers therefore test the ticket for emptiness.
CStr KDWebServices::GetLoginTicket(const KDLoginCredential& credential, bool& isSubAccount,
                                   const ConfigProxyServer* proxy, CStr* errorText, CStr* userName, int32_t timestamp,
                                   bool reportUsage, const char* computerName, const char* keyText, bool firstUse,
                                   int64_t usageFlags, ECCKeyManager* keys, int32_t* userId,
                                   std::unique_ptr<KDException>* lastException, uint32_t* loginInterval,
                                   uint32_t* updateCheckInterval) {
    // Two nested blocks are needed because an exception thrown inside a handler is not caught by
    // other handlers of the same try. The inner one turns a std::exception into a KDException and
    // the outer one reports it.
    try {
        try {
            const CStr path = LoginPath(timestamp, reportUsage, computerName, keyText, firstUse, usageFlags);
            const KDLoginAnswer answer = RequestLogin(credential, proxy, path);
            // The outputs are filled only after RequestLogin has returned, so a refused login
            // leaves the caller's variables as they were. The name from the answer wins over the
            // one typed in.
            if (userName != nullptr) *userName = answer.hasUserName ? answer.userName : credential.userName;
            if (userId != nullptr) *userId = answer.userId;
            if (loginInterval != nullptr) *loginInterval = answer.loginInterval;
            if (updateCheckInterval != nullptr) *updateCheckInterval = answer.updateCheckInterval;
            isSubAccount = answer.isSubAccount;
            AddKeys(keys, answer);
            // Reading and clearing in one atomic step means that one thread alone gets the id and
            // clears the entry. The next failure then starts with a new id.
            if (const int32_t id = lastLoginExceptionID.exchange(0); id != 0) ExternClearException(id);
            return answer.ticket;
        } catch (const std::exception& e) {
            KD_THROW(xFailed, "Login failed: %s", e.what());
        }
    } catch (KDException& e) {
        ReportLoginFailure(e, errorText, lastException);
    }
    return CStr();
}
