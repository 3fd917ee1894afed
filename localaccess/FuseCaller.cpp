/*
 * Keeps a per-thread chain of callers: each scope remembers the one it hides and restores it, so
 * scopes must end on their own thread in reverse order. Without a scope or libfuse context, mount
 * stays null.
 */
#include "localaccess/FuseCaller.h"

#include <fuse.h>

namespace {

thread_local const FuseCaller* installedCaller = nullptr;

}  // namespace

FuseCaller CurrentFuseCaller() {
    if (installedCaller) return *installedCaller;
    FuseCaller caller;
    if (struct fuse_context* c = fuse_get_context()) {
        caller.mount = static_cast<_FuseMount*>(c->private_data);
        caller.uid = c->uid;
        caller.gid = c->gid;
    }
    return caller;
}

ScopedFuseCaller::ScopedFuseCaller(_FuseMount* mount, uid_t uid, gid_t gid)
    : previous_(installedCaller), caller_{mount, uid, gid} {
    installedCaller = &caller_;
}

ScopedFuseCaller::~ScopedFuseCaller() { installedCaller = previous_; }
