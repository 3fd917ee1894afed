/*
 * Checks for root first, then device access, reporting only the first failure; success leaves why
 * untouched.
 */
#include "tests/support/KDTestFuse.h"

#include <unistd.h>

bool FuseMountsPossible(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root";
        return false;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "needs /dev/fuse";
        return false;
    }
    return true;
}
