#pragma once
// Who a handler works for: the mount context and the calling process's user
// and group. Inside libfuse this is fuse_get_context(); work outside a libfuse
// call (the uploads at unmount, tests of single handlers) installs its own
// caller for the thread (ScopedFuseCaller).

#include <sys/types.h>

struct _FuseMount;

struct FuseCaller {
    _FuseMount* mount = nullptr;  // the handler's mount context
    uid_t uid = 0;                // caller's user id
    gid_t gid = 0;                // caller's group id
};

// The caller installed on this thread, else libfuse's context.
FuseCaller CurrentFuseCaller();

// Installs a caller for the current thread for its lifetime.
class ScopedFuseCaller {
public:
    explicit ScopedFuseCaller(_FuseMount* mount, uid_t uid = 0, gid_t gid = 0);
    ~ScopedFuseCaller();
    ScopedFuseCaller(const ScopedFuseCaller&) = delete;
    ScopedFuseCaller& operator=(const ScopedFuseCaller&) = delete;

private:
    const FuseCaller* previous_;  // the caller this one hides, or null
    FuseCaller caller_;           // the installed caller
};
