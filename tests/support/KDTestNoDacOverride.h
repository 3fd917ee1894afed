#pragma once
// Root reads and enters folders whatever their modes say. A test that needs
// something root cannot read drops that power from its own thread for a
// while (capabilities belong to each thread), so a file or folder of root's
// with mode 0 fails there with EACCES, as for any other user, while the rest
// of the process keeps it. Threads started meanwhile inherit the loss.
// Header only.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class ScopedNoDacOverride {
public:
    ScopedNoDacOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (geteuid() != 0) {
            active_ = true;  // modes hold already
            return;
        }
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = active_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~ScopedNoDacOverride() {
        if (lowered_) syscall(SYS_capset, &header_, saved_);
    }
    ScopedNoDacOverride(const ScopedNoDacOverride&) = delete;
    ScopedNoDacOverride& operator=(const ScopedNoDacOverride&) = delete;

    // Modes hold on this thread now (false: the test cannot run here).
    bool Active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;   // modes hold
    bool lowered_ = false;  // the capabilities were dropped and come back
};
