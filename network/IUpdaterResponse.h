#pragma once
// IUpdaterResponse: the receiver of every outcome of an update check. Called
// on the updater's thread "UpdateThread"; implementations must not throw.

#include "foundation/CStr.h"
#include "foundation/KDExceptionCode.h"

class IUpdaterResponse {
public:
    virtual ~IUpdaterResponse() = default;

    // A message for the administrator (informational or warning).
    virtual void OnUpdateMessage(ExceptionType type, const CStr& text) = 0;
    // A newer build: its version, the feed item's title, the download URL and
    // the path of the verified download (empty when nothing was downloaded).
    virtual void OnUpdateAvailable(int version, const CStr& title, const CStr& url, const CStr& file) = 0;
};
