/*
 * Moves a disk record between its members, one XML element and a new BucketConfig. SaveToXML and
 * LoadFromXML must agree on the attribute names, since a name not found on reading silently
 * becomes 0 or an empty text. The bucket number is not part of the XML, so CreateBucketConfig uses
 * what the record already holds: 0 after loading into a fresh one.
 */
#include "network/FoundBucketInfo.h"

#include <cstdlib>

#include "configuration/BucketConfig.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"

namespace {

int32_t IntAttribute(const KXMLElement* element, const char* name) {
    // strtol stops at the first character that is no digit: "12x" gives 12, and a text without a
    // number gives 0, just like a missing attribute.
    return static_cast<int32_t>(std::strtol(element->GetAttributeValue(name, "0"), nullptr, 10));
}

CStr TextAttribute(const KXMLElement* element, const char* name) { return CStr(element->GetAttributeValue(name, "")); }

}  // namespace

FoundBucketInfo::FoundBucketInfo() = default;

void FoundBucketInfo::SaveToXML(CStr& out) const {
    out.AppendFormat(
        "<foundBucketInfo type='%d' accountType='%d' displayName='%s' fileName='%s' accessKey='%s' "
        "secretKey='%s' password='%s' access='%d' accountNickname='%s' disabledFeatures='%d' plusServer='%s' />",
        static_cast<int>(type), static_cast<int>(accountType), XMLEncode(displayName), XMLEncode(fileName),
        XMLEncode(accessKey), XMLEncode(secretKey), XMLEncode(password), access, XMLEncode(accountNickname),
        disabledFeatures, XMLEncode(plusServer));
}

void FoundBucketInfo::LoadFromXML(const KXMLElement* element) {
    type = static_cast<BucketType>(IntAttribute(element, "type"));
    accountType = static_cast<BucketAccountType>(IntAttribute(element, "accountType"));
    displayName = TextAttribute(element, "displayName");
    fileName = TextAttribute(element, "fileName");
    accessKey = TextAttribute(element, "accessKey");
    secretKey = TextAttribute(element, "secretKey");
    password = TextAttribute(element, "password");
    // A missing access becomes 0 here, not DefaultAccess, because the fallback overwrites the
    // initial 3.
    access = IntAttribute(element, "access");
    accountNickname = TextAttribute(element, "accountNickname");
    disabledFeatures = IntAttribute(element, "disabledFeatures");
    plusServer = TextAttribute(element, "plusServer");
}

void DeleteBucketList(FoundBucketList*& list) {
    if (list == nullptr) return;
    list->Clear(true);
    delete list;
    // The caller's own pointer is cleared through the reference, so a second call returns at the
    // null check.
    list = nullptr;
}

std::unique_ptr<BucketConfig> FoundBucketInfo::CreateBucketConfig(GlobalConfig* owner) const {
    auto config = std::make_unique<BucketConfig>();
    config->owner = owner;
    config->accountType.Set(accountType);
    config->accessKey.Set(accessKey);
    config->bucketName.Set(fileName);
    config->bucketAccess.Set(access);
    config->bucketDisabledFeatures.Set(disabledFeatures);
    config->encryptionKey.Set(password);
    // This setting is given the number as text: bucketId 42 becomes "42".
    config->backendBucketID.Set(CStr::FormatStatic("%d", bucketId));
    config->plusServer.Set(plusServer);
    return config;
}
