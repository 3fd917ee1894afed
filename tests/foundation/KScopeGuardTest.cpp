// The roll-back guard: it runs for an exception of any type and for a return
// that did not dismiss it, and a failing roll-back never hides the first
// failure.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/KDException.h"
#include "foundation/KScopeGuard.h"
#include "tests/support/shared/DebugLogFixture.h"

namespace {

// One step that builds, then fails with thrower; true when its roll-back ran.
bool RolledBackAfter(const std::function<void()>& thrower, std::string& caught) {
    bool built = false;
    // The handlers for system_error and bad_alloc come before the one for std::exception, their
    // base class, which would otherwise catch them first and report a different text.
    try {
        built = true;
        // Created after the step it undoes. When thrower fails, unwinding destroys the guard
        // before a handler is entered, so built is already false there.
        KScopeGuard rollback([&] { built = false; });
        thrower();
        // Reached only when thrower returns normally; from here on the guard's destructor leaves
        // built alone.
        rollback.Dismiss();
    } catch (const KDException& e) {
        caught = std::string("KDException ") + e.message.GetString();
    } catch (const std::system_error&) {
        caught = "system_error";
    } catch (const std::bad_alloc&) {
        caught = "bad_alloc";
    } catch (const std::exception& e) {
        caught = std::string("exception ") + e.what();
    } catch (int value) {
        caught = "int " + std::to_string(value);
    }
    return !built;
}

}  // namespace

TEST(KScopeGuard, RollsBackForEveryExceptionTypeAndLetsItTravelOn) {
    // The thrown int has no exception base class, so the guard cannot depend on catching
    // std::exception to do its work.
    const struct {
        const char* name;
        std::function<void()> thrower;
        const char* caught;
    } cases[] = {
        {"KDException", [] { KD_THROW_MSG(xFileWriteFailed, "disk full"); }, "KDException disk full"},
        {"runtime_error", [] { throw std::runtime_error("boom"); }, "exception boom"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "bad_alloc"},
        {"system_error",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "system_error"},
        {"foreign", [] { throw 7; }, "int 7"},
    };
    for (const auto& c : cases) {
        std::string caught;
        EXPECT_TRUE(RolledBackAfter(c.thrower, caught)) << c.name;
        EXPECT_EQ(caught, c.caught) << c.name;
    }
}

TEST(KScopeGuard, DismissedGuardKeepsWhatWasBuilt) {
    std::string caught;
    EXPECT_FALSE(RolledBackAfter([] {}, caught));
    EXPECT_TRUE(caught.empty());
}

TEST(KScopeGuard, ReturnWithoutDismissRollsBack) {
    // A counter rather than a flag, so that a roll-back running twice would show.
    int undone = 0;
    const auto step = [&](bool keep) {
        KScopeGuard rollback([&] { ++undone; });
        if (!keep) return;
        rollback.Dismiss();
    };
    step(true);
    EXPECT_EQ(undone, 0);
    // Leaves through the early return with the guard still armed, so the undo runs once without
    // any exception.
    step(false);
    EXPECT_EQ(undone, 1);
}

class KScopeGuardReports : public DebugLogTest {};

TEST_F(KScopeGuardReports, FailingRollBackIsReportedAndTheFirstFailureTravelsOn) {
    const struct {
        const char* name;
        std::function<void()> rollback;
        const char* message;
    } cases[] = {
        {"KDException", [] { KD_THROW_MSG(xFileWriteFailed, "close failed"); }, "close failed"},
        {"runtime_error", [] { throw std::runtime_error("undo broke"); },
         "Unexpected exception in a roll-back: undo broke"},
    };
    for (const auto& c : cases) {
        {
            // The inner block gives up the mutex before the roll-back below runs and its report is
            // added to the events.
            std::lock_guard<std::mutex> guard(hooks->mutex);
            hooks->events.clear();
        }
        try {
            // This roll-back throws while the first exception is already unwinding the stack. If
            // that second exception left the guard's destructor, the program would terminate, so
            // the guard has to catch and report it.
            KScopeGuard rollback(c.rollback);
            KD_THROW_MSG(xFileNotFound, "the first failure");
        } catch (const KDException& e) {
            // The handler must see the first failure, not the xFileWriteFailed that one of the
            // roll-backs throws.
            EXPECT_EQ(e.code, xFileNotFound) << c.name;
        }
        std::lock_guard<std::mutex> guard(hooks->mutex);
        ASSERT_EQ(hooks->events.size(), 1u) << c.name;
        EXPECT_EQ(hooks->events[0].text, "Roll-back failed") << c.name;
    }
}
