/*
 * Looks the key up in the endpoint settings at each call.
 */
#include "network/FileShareClientKey.h"

#include "network/KDEndpoints.h"

CStr FileShareClientKey() { return KDEndpoints::Get(KDEndpoint::FileShareClientKey); }
