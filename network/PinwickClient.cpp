/*
 * Passes each static call on unchanged to the one PinwickClientSingleton, and because Instance()
 * creates that object on demand, even a removal or a proxy change starts the client and its two
 * threads when none exists yet.
 */
#include "network/PinwickClient.h"

#include "network/PinwickClientSingleton.h"

void PinwickClient::Post(const CStr& message, const CStr& channel) {
    PinwickClientSingleton::Instance().Post(message, channel);
}

void PinwickClient::AddObserver(IPinwickObserver* observer, const CStr& channel) {
    PinwickClientSingleton::Instance().AddObserver(observer, channel);
}

void PinwickClient::RemoveObserver(IPinwickObserver* observer, const CStr& channel) {
    PinwickClientSingleton::Instance().RemoveObserver(observer, channel);
}

void PinwickClient::RemoveObservers(const CStr& channel) {
    PinwickClientSingleton::Instance().RemoveObservers(channel);
}

void PinwickClient::SetProxyServer(const char* proxy) { PinwickClientSingleton::Instance().SetProxyServer(proxy); }
