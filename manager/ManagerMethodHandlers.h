#pragma once
// The handlers of the "mgr." method table, registered by group, and the
// parameter readers they share (missing: 10, another type: 116; an int64 also
// accepts a plain int). Internal to the method table.

#include <cstdint>

#include "foundation/CStr.h"
#include "manager/ManagerMethodTable.h"
#include "service/KDServiceParams.h"
#include "xmlrpc/KXRMethodCall.h"

namespace mgrmethods {

// Settings, service state, online checks and platform questions.
void AddSettingsAndStateHandlers(ManagerMethodTable& table);
// Online disks, backup jobs, accounts and manager tasks.
void AddDiskAndAccountHandlers(ManagerMethodTable& table);
// Reports, cancels, logs and drives.
void AddOperationHandlers(ManagerMethodTable& table);
// Listings, restores, searches, cleanups and vaults.
void AddBackupRequestHandlers(ManagerMethodTable& table);
// The local file system and the desktop-only operations.
void AddLocalMachineHandlers(ManagerMethodTable& table);

inline int Int(const KXRMethodCall& call, const char* name) { return kdservice::IntParam(&call, name); }
inline int64_t Int64(const KXRMethodCall& call, const char* name) { return kdservice::Int64Param(&call, name); }
inline bool Bool(const KXRMethodCall& call, const char* name) { return kdservice::BoolParam(&call, name); }
inline CStr String(const KXRMethodCall& call, const char* name) { return kdservice::StringParam(&call, name); }

}  // namespace mgrmethods
