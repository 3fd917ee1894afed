#pragma once

#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigInt.h"

// An upload or download throttle ("uploadLimit", "downloadLimit").
class ConfigRateLimit : public ConfigAggregate {
public:
    // Sane range of "rateLimit" in kilobits per second. The limiter's byte
    // budgets (rate x 1280 in 32 bits) overflow above the maximum, and a
    // negative rate would stall every transfer; 0 is what the limiter already
    // reads as "no limit".
    static constexpr int kMinRateLimit = 0;
    static constexpr int kMaxRateLimit = 1600000;

    explicit ConfigRateLimit(const char* itemName);
    ConfigRateLimit(const ConfigRateLimit& source, bool keepModified);

    // The aggregate load, then "rateLimit" clamped into the sane range (written
    // directly, modified untouched; a warning names the setting).
    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;

    ConfigBool enableLimit{"enableLimit", false};
    ConfigInt rateLimit{"rateLimit", 200};  // kilobits per second
    ConfigBool limitTimeRange{"limitTimeRange", false};
    ConfigInt startTime{"startTime", 0};  // minute of the day
    ConfigInt endTime{"endTime", 0};      // minute of the day

private:
    void UpdateItems();
};
