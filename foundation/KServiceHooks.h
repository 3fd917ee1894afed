#pragma once
// The hooks through which debug lines and exception reports of the lower
// layers reach the service shell and the management front end.
//
// The service shell registers its receivers at start-up and removes them at
// shut-down (pass null). Until then every hook does nothing, so the lower
// layers may print from the first moment of the process.
//
// Thread safety: registration and calls may happen on any thread; a call
// that is under way keeps its receiver alive until it returns.
// Failures: none toward the caller; an exception thrown by a receiver is
// swallowed, as a report must never fail the code that reports.
#include <memory>

#include "foundation/KDException.h"

// The running disk manager's events object: feeds the management front end.
class KEventHooks {
public:
    virtual ~KEventHooks() = default;
    // One finished debug line, newline included.
    virtual void OnDebugPrint(const char* line) = 0;
    // One exception report with the caller's text.
    virtual void OnException(ExceptionType type, const KDException& e, const char* text) = 0;
    // Withdraws the report made under activityId.
    virtual void OnClearException(int activityId) = 0;
};

// The running service object: writes exception reports to the system log.
class KServiceReporter {
public:
    virtual ~KServiceReporter() = default;
    virtual void OnException(ExceptionType type, const KDException& e, const char* text) = 0;
};

// Registers the receivers (null removes them); returns the previous one.
std::shared_ptr<KEventHooks> SetEventHooks(std::shared_ptr<KEventHooks> hooks);
std::shared_ptr<KServiceReporter> SetServiceReporter(std::shared_ptr<KServiceReporter> reporter);

// Hands a debug line to the events object, if any.
void OnDebugPrint(const char* line);
// Hands an exception report to the events object, if any.
void OnException(ExceptionType type, const KDException& e, const char* text);
// Asks the events object to withdraw the report made under activityId.
void ExternClearException(int activityId);
// Hands an exception report to the running service object, if any.
void ServiceOnException(ExceptionType type, const KDException& e, const char* text);
