#pragma once
// PinwickClient: the calls the rest of the service makes to the notification
// service; each forwards to the process's PinwickClientSingleton (created at
// the first call). Thread safety and failures are those of the instance.

#include "foundation/CStr.h"
#include "network/IPinwickObserver.h"

class PinwickClient {
public:
    static void Post(const CStr& message, const CStr& channel);
    static void AddObserver(IPinwickObserver* observer, const CStr& channel);
    static void RemoveObserver(IPinwickObserver* observer, const CStr& channel);
    static void RemoveObservers(const CStr& channel);
    static void SetProxyServer(const char* proxy);
};
