/*
 * Builds a server host name from a bucket name, so that the same name and count give the same
 * host.
 */
#include "diskcore/PlusServerHost.h"

#include <cstring>

#include "foundation/KelvorHashFunctions.h"
#include "network/KDEndpoints.h"

CStr GetS3PlusServerHost(const char* bucketName, int serverCount) {
    const char* name = bucketName ? bucketName : "";
    // "kd2-<32 hex>-eu": the region's letters sit at 37 and 38.
    const bool eu = std::strlen(name) >= 39 && name[37] == 'e' && name[38] == 'u';
    // With a count of 4 the server number lies between 0 and 3.
    const unsigned server = IStringHash(name, serverCount < 1 ? 1 : serverCount);
    const CStr domain = KDEndpoints::Get(KDEndpoint::PlusServerDomain);
    return CStr::FormatStatic("%ss%u%s", eu ? "eu-" : "", server, domain.GetString());
}
