#pragma once
// KScopeGuard: the roll-back of a step that builds something, run when the
// scope is left without Dismiss: by an exception of any type, or by a return
// that did not dismiss it.
//
//   auto added = std::make_unique<Item>();
//   list.PutRear(added.get());
//   KScopeGuard rollback([&] { list.Remove(added.get()); });
//   ... steps that may throw ...
//   rollback.Dismiss();  // kept
//   added.release();     // the list owns it now
//
// A catch block that logs, counts or maps the code stays a catch block; only
// the clean-up goes into the guard. Placed inside a try block, the roll-back
// runs before that try's handlers; placed before it, after them.
//
// The roll-back runs in the destructor, so the failure that left the scope
// travels on: whatever the roll-back throws is reported to the debug log
// ("Roll-back failed", above level 1) and dropped.
// Thread safety: a guard belongs to the scope that made it.

#include <utility>

// Reports the exception being handled as a failed roll-back. Only inside a catch block.
void ReportRollbackFailure() noexcept;

template <class Rollback>
class KScopeGuard {
public:
    explicit KScopeGuard(Rollback rollback) : rollback_(std::move(rollback)) {}
    ~KScopeGuard() {
        if (!armed_) return;
        try {
            rollback_();
        } catch (...) {
            ReportRollbackFailure();
        }
    }
    KScopeGuard(const KScopeGuard&) = delete;
    KScopeGuard& operator=(const KScopeGuard&) = delete;

    // Success: the roll-back will not run.
    void Dismiss() noexcept { armed_ = false; }

private:
    Rollback rollback_;  // undoes what the scope built
    bool armed_ = true;  // the roll-back runs at the end of the scope
};
