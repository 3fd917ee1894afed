/*
 * Turns the XML body of a login answer into a KDLoginAnswer. The root element alone decides
 * between success and failure; after that each child is read independently, so a missing or
 * malformed one leaves its field as it was and does not fail the parse.
 */
#include "network/KDLoginAnswer.h"

#include "foundation/KXMLDoc.h"
#include "network/KDWebAnswerText.h"

namespace {

// The accepted range follows from the type of out: "-1" is a valid int32_t UserID, but as a
// uint32_t LoginInterval it is refused and the field keeps its value.
template <class T>
bool ReadNumber(const KXMLElement* root, const char* name, T& out) {
    CStr text;
    return ChildText(root, name, text) && ParseDecimalAs(text.GetString(), out);
}

}  // namespace

bool ParseLoginAnswer(const CStr& body, KDLoginAnswer& answer) {
    KXMLDoc document;
    if (!document.ParseDocument(body.GetString(), body.GetLength(), false)) return false;
    const KXMLElement* root = document.GetRootElement();
    if (root == nullptr || CStr(root->name.GetString()).CompareNoCase("Success") != 0) return false;
    ChildText(root, "LoginTicket", answer.ticket);
    answer.hasUserName = ChildText(root, "Username", answer.userName);
    answer.hasAccountKey = ChildText(root, "AccountKey", answer.accountKey);
    if (answer.hasAccountKey) {
        // Not null: ChildText has just found this child.
        const KXMLElement* key = root->GetChildByName("AccountKey");
        answer.accountKeyIsPublic = CStr(key->GetAttributeValue("type", "public")).Compare("public") == 0;
    }
    ChildText(root, "SubAccountKey", answer.subAccountKey);
    answer.hasUserId = ReadNumber(root, "UserID", answer.userId);
    answer.hasLoginInterval = ReadNumber(root, "LoginInterval", answer.loginInterval);
    answer.hasUpdateCheckInterval = ReadNumber(root, "UpdateCheckInterval", answer.updateCheckInterval);
    CStr flag;
    answer.isSubAccount = ChildText(root, "IsSubAccount", flag) && flag.CompareNoCase("true") == 0;
    return true;
}
