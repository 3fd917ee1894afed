// Personal Amazon accounts, sub-account passwords and the shuffle notice.
#include <exception>

#include "configuration/ConfigProxyServer.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMachineKey.h"
#include "foundation/KRandom.h"
#include "foundation/KXMLDoc.h"
#include "network/HTTPFailure.h"
#include "network/KDWebAnswerText.h"
#include "network/KDWebServiceCall.h"
#include "network/KDWebServices.h"

namespace {

// Counts characters without the terminator, so the buffer that holds the probe is one longer, 25
// chars.
constexpr int kProbePasswordLength = 24;

// A missing element throws, but one that is present and empty passes, so a caller that needs
// content has to check the text itself.
CStr RequiredChildText(const KXMLElement* parent, const char* name) {
    const KXMLElement* child = parent->GetChildByName(name);
    if (child == nullptr) KD_THROW_MSG(xXMLParseFailed, "Missing required element");
    return CStr(child->GetData());
}

}  // namespace

// Builds one list entry for GetAwsAccounts. The record carries no secret key, just a flag telling
// whether the service holds one.
std::unique_ptr<FoundAwsAccountInfo> KDWebServices::CreateAwsAccountInfoFromXML(KXMLElement* account) {
    const CStr nickname = RequiredChildText(account, "Nickname");
    const CStr accessKey = RequiredChildText(account, "AccessKey");
    const CStr hasSecretKey = RequiredChildText(account, "HasSecretKey");
    // The flag is read from its first character alone: "1" gives true, while "0" or "true" gives
    // false.
    return std::make_unique<FoundAwsAccountInfo>(nickname, accessKey, hasSecretKey[0] == '1');
}

// Takes the proxy as text and parses it here, unlike the neighbouring calls, which convert a
// ConfigProxyServer. An entry that lacks a required child fails the whole call, so no partial list
// is returned.
FoundAwsAccountListPtr KDWebServices::GetAwsAccounts(const char* loginTicket, const char* proxy) {
    try {
        KDWebServiceCall call(ProxySetting::FromText(proxy));
        call.Get(CStr::FormatStatic("/manageawsaccount.ashx?loginticket=%s&request=get", WebQueryValue(loginTicket)));
        call.RequireSuccess();
        KXMLDoc document;
        call.ParseAnswer(document, "Failed to parse get online disk list response");
        KXMLElement* accounts = document.GetElementByPath("Success\\AwsAccounts");
        // A missing AwsAccounts element is an error, whereas one without children is a valid
        // answer and gives an empty list.
        if (accounts == nullptr) KD_THROW_MSG(xXMLParseFailed, "");
        FoundAwsAccountListPtr list(new FoundAwsAccountList);
        for (KXMLElement* child = accounts->GetFirstChild(); child; child = child->GetNextSibling()) {
            if (child->name == "AwsAccount") list->PutRear(CreateAwsAccountInfoFromXML(child).release());
        }
        return list;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// One request serves both adding and changing an account. Nothing is returned, so a failure
// reaches the caller only as a KDException.
void KDWebServices::AddUpdateAwsAccount(const char* loginTicket, const char* nickname, const char* accessKey,
                                        const char* secretKey, const ConfigProxyServer* proxy) {
    try {
        CStr path = CStr::FormatStatic("/manageawsaccount.ashx?request=put&loginticket=%s&nickname=%s&accesskey=%s",
                                       WebQueryValue(loginTicket), WebQueryValue(nickname), WebQueryValue(accessKey));
        // Null leaves the parameter out of the request altogether; an empty string still sends it,
        // with an empty value.
        if (secretKey != nullptr) path.AppendFormat("&secretkey=%s", WebQueryValue(secretKey));
        KDWebServiceCall::GetUnread(ProxySettingOf(proxy), path);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Asks by trial: it sends the request of UpdateSubAccount with a random password and mode=validate
// added. That last parameter is all that sets the two requests apart, so it must stay.
bool KDWebServices::IsSubAccountPasswordUpdatable(const char* loginTicket, const char* userId,
                                                  const ConfigProxyServer* proxy) {
    try {
        char probe[kProbePasswordLength + 1];
        GetRandomHexString(probe, kProbePasswordLength);
        KDWebServiceCall call(ProxySettingOf(proxy));
        // The probe goes in without WebQueryValue because hex digits need no escaping in a query.
        call.Get(CStr::FormatStatic("/manageacctpwd.ashx?request=put&loginticket=%s&userid=%s&pwd=%s&mode=validate",
                                    WebQueryValue(loginTicket), WebQueryValue(userId), probe));
        call.RequireSuccess();
        KXMLDoc document;
        call.ParseAnswer(document, "Failed to parse subaccount response");
        const KXMLElement* code = document.GetElementByPath("Success\\Code");
        // A successful answer with no Code element, or with any other text in it, means no.
        // Transport and HTTP failures throw instead of returning false.
        return code != nullptr && CStr(code->GetData()).Compare("OK") == 0;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void KDWebServices::UpdateSubAccount(const char* loginTicket, const char* userId, const char* password,
                                     const ConfigProxyServer* proxy) {
    try {
        KDWebServiceCall::GetUnread(
            ProxySettingOf(proxy),
            CStr::FormatStatic("/manageacctpwd.ashx?request=put&loginticket=%s&userid=%s&pwd=%s",
                               WebQueryValue(loginTicket), WebQueryValue(userId), WebQueryValue(password)));
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Sends the notice and ignores the answer: RequireSuccess is not called, so an HTTP error status
// goes unnoticed, and a KDException is at most logged.
void KDWebServices::ShufflePingback(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy) {
    try {
        KDWebServiceCall call(ProxySettingOf(proxy));
        call.Get(CStr::FormatStatic("/api/bucketping?login_ticket=%s&bucket_name=%s&machine_id=%s",
                                    WebQueryValue(loginTicket), WebQueryValue(bucketName),
                                    WebQueryValue(GetMachineKey())));
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrintException(etWarning, e, "Error notifying pingback about shuffle");
    } catch (const std::exception&) {
        // The notice is a courtesy: nothing of it may fail the caller.
    }
}
