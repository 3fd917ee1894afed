#pragma once
// The four counts of an advanced disk's consistency check, compared and
// printed as one value by the check's tests, and a clock for checks on a
// real store.

#include <ctime>
#include <memory>
#include <ostream>

#include "diskformats/KelvorDiskAdv.h"
#include "tests/support/shared/KDFakeClock.h"

struct CheckCounts {
    int errors = 0;
    int fixed = 0;
    int files = 0;
    int directories = 0;
    bool operator==(const CheckCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const CheckCounts& c) {
    return out << "{errors " << c.errors << ", fixed " << c.fixed << ", files " << c.files << ", directories "
               << c.directories << "}";
}

// Runs the check of disk and answers its counts.
inline CheckCounts RunCheck(KelvorDiskAdv& disk) {
    CheckCounts c;
    disk.RunConsistencyCheck(c.errors, c.fixed, c.files, c.directories);
    return c;
}

// A disk clock seconds ahead of the real one: a check run with it counts
// everything written until now as settled.
inline std::shared_ptr<KDClock> ClockAhead(int seconds) { return KDFakeClock::AdvancingFrom(time(nullptr) + seconds); }
