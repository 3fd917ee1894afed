// KDClient: file publishing.
#include "localaccess/KDClient.h"

bool KDClient::HandlePublishFiles() {
    SendError(412, "Publishing is not configured");
    return false;
}
