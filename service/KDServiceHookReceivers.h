#pragma once
// The receivers of the process hooks (foundation/KServiceHooks.h): debug
// lines, exception reports and their withdrawal go to the running service's
// event sink while it has a manager; exception reports also go to the
// service's system-log report. Both do nothing without a service.
// Thread safety: any thread; a hook never holds up Stop for longer than one
// event. Failures: none.

void InstallServiceHookReceivers();
void RemoveServiceHookReceivers();
