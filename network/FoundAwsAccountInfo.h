#pragma once
// FoundAwsAccountInfo: a personal Amazon account registered with the user's
// account at the maker's service. Lists of them (FoundAwsAccountList) belong
// to the caller, who clears them with deletion. One thread at a time.

#include <memory>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

class FoundAwsAccountInfo : public KelvorListLinks<FoundAwsAccountInfo> {
public:
    FoundAwsAccountInfo(const char* nickname, const char* accessKey, bool hasSecretKey)
        : hasSecretKey(hasSecretKey), nickname(nickname), accessKey(accessKey) {}

    bool hasSecretKey;  // the service holds the account's secret key
    CStr nickname;      // the name the user gave the account
    CStr accessKey;     // the account's access key id
};

using FoundAwsAccountList = KelvorList<FoundAwsAccountInfo, KNullMutex, 0>;

// Owner of a list and its records.
struct FoundAwsAccountListDeleter {
    void operator()(FoundAwsAccountList* list) const {
        list->Clear(true);
        delete list;
    }
};
using FoundAwsAccountListPtr = std::unique_ptr<FoundAwsAccountList, FoundAwsAccountListDeleter>;
