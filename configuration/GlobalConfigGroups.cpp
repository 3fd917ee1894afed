/*
 * Builds the small setting groups that nest inside the larger configuration. Every constructor,
 * copying or not, ends in UpdateItems, which hands the aggregate base the addresses of the group's
 * own items. The rate limit group also corrects its rate after a load.
 */
#include "configuration/ConfigAccount.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/ConfigRateLimit.h"
#include "configuration/PublishConfig.h"
#include "foundation/KDebugLog.h"

ConfigAccount::ConfigAccount(const char* itemName) : ConfigAggregate(itemName) { UpdateItems(); }

// The registered list holds member addresses, so a copy has to register its own items; with the
// source's addresses it would work on the source's values.
ConfigAccount::ConfigAccount(const ConfigAccount& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      userName(source.userName, keepModified),
      password(source.password, keepModified),
      domain(source.domain, keepModified) {
    UpdateItems();
}

void ConfigAccount::UpdateItems() {
    // The nullptr marks the end of the list. The array itself is gone after this call, while the
    // items it points to live as long as the group.
    ConfigItem* list[] = {&userName, &password, &domain, nullptr};
    SetItems(list);
}

ConfigRateLimit::ConfigRateLimit(const char* itemName) : ConfigAggregate(itemName) { UpdateItems(); }

ConfigRateLimit::ConfigRateLimit(const ConfigRateLimit& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      enableLimit(source.enableLimit, keepModified),
      rateLimit(source.rateLimit, keepModified),
      limitTimeRange(source.limitTimeRange, keepModified),
      startTime(source.startTime, keepModified),
      endTime(source.endTime, keepModified) {
    UpdateItems();
}

void ConfigRateLimit::UpdateItems() {
    ConfigItem* list[] = {&enableLimit, &rateLimit, &limitTimeRange, &startTime, &endTime, nullptr};
    SetItems(list);
}

void ConfigRateLimit::LoadFromXML(KXMLElement* parent, const char* key, int flags) {
    ConfigAggregate::LoadFromXML(parent, key, flags);
    // Kept so that the message can still show the rejected number after the value has been
    // replaced.
    int loaded = rateLimit.value;
    if (loaded >= kMinRateLimit && loaded <= kMaxRateLimit) return;
    // Only an out-of-range value gets here, so one comparison picks the nearer bound. The bound
    // goes straight into value, not through Set.
    rateLimit.value = loaded < kMinRateLimit ? kMinRateLimit : kMaxRateLimit;
    if (kelvorDebugLevel > 2) {
        ExternDebugPrint("Setting %s/rateLimit out of range (%d), using %d", name, loaded, rateLimit.value);
    }
}

ConfigAmazonAccount::ConfigAmazonAccount() : ConfigAggregate("amazonAccount") { UpdateItems(); }

ConfigAmazonAccount::ConfigAmazonAccount(const ConfigAmazonAccount& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      accessKey(source.accessKey, keepModified),
      secretKey(source.secretKey, keepModified),
      nickname(source.nickname, keepModified) {
    UpdateItems();
}

void ConfigAmazonAccount::UpdateItems() {
    ConfigItem* list[] = {&accessKey, &secretKey, &nickname, nullptr};
    SetItems(list);
}

// The caller owns the returned object.
ConfigAmazonAccount* ConfigAmazonAccount::Create(const char* nickname, const char* accessKey, const char* secretKey) {
    auto* account = new ConfigAmazonAccount();
    account->nickname.Set(nickname);
    account->accessKey.Set(accessKey);
    account->secretKey.Set(secretKey);
    return account;
}

// The argument is ignored: the element name is "PublishConfig" whatever the owner passes.
PublishConfig::PublishConfig(const char* /*ownerName*/) : ConfigAggregate("PublishConfig") { UpdateItems(); }

PublishConfig::PublishConfig(const PublishConfig& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      publishActive(source.publishActive, keepModified),
      bucketID(source.bucketID, keepModified),
      timeToLive(source.timeToLive, keepModified) {
    UpdateItems();
}

void PublishConfig::UpdateItems() {
    ConfigItem* list[] = {&publishActive, &bucketID, &timeToLive, nullptr};
    SetItems(list);
}
