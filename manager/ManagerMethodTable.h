#pragma once
// ManagerMethodTable: the "mgr." management methods. Each entry maps one exact,
// case-sensitive method name to a handler that reads the call's named
// parameters, converts them (settings texts into settings objects, lists into
// their objects), calls one manager operation and writes the named results.
// The disk manager owns one and hands it every call addressed to its handle.
//
// Parameters: a missing one fails with 10 "xXMLParseFailed" ("Element with
// name=%s not found"), one of another XML-RPC type with 116
// "xValueTypeMismatch"; every parameter is read before the operation runs, so
// a refused call changes nothing. Exceptions of handlers and operations pass
// to the caller unchanged (the dispatcher turns them into the call's fault).
//
// Thread safety: the table is filled by the constructor and only read
// afterwards; handlers take no lock (the operations lock themselves).

#include <functional>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorListLinks.h"

class IKDManagerOperations;
class KXRDispatcher;
class KXRMethodCall;
class KXRMethodResponse;

// What a handler works on: the manager's operations and its own settings-file
// backup ("mgr.BackupConfig", not one of the operations).
struct ManagerMethodTarget {
    IKDManagerOperations& operations;
    std::function<void()> backupConfig;
};

using ManagerMethodFunction = void (*)(ManagerMethodTarget& target, KXRMethodCall& call, KXRMethodResponse& response);

// One entry of the table; owns its name.
class ManagerMethodCallHandler : public KelvorListLinks<ManagerMethodCallHandler> {
public:
    ManagerMethodCallHandler(const char* name, ManagerMethodFunction function) : key(name), handler(function) {}
    const char* Key() const { return key.GetString(); }

    CStr key;                       // the full method name, "mgr." included
    ManagerMethodFunction handler;  // never null
};

class ManagerMethodTable {
public:
    static constexpr int Buckets = 100;

    explicit ManagerMethodTable(ManagerMethodTarget target);
    ~ManagerMethodTable();
    ManagerMethodTable(const ManagerMethodTable&) = delete;
    ManagerMethodTable& operator=(const ManagerMethodTable&) = delete;

    // Runs the handler of the call's method; 114 "xMethodNotFound" "Method %s
    // not recognized." for a name that is not in the table.
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response);

    // Every registered name, in table order.
    std::vector<CStr> Names() const;

    // Used while the constructor fills the table.
    void Add(const char* name, ManagerMethodFunction function);

private:
    void InitMethodHandlers();

    using Table = KelvorHash<ManagerMethodCallHandler, const char*, const char*, Buckets, KNullMutex>;
    ManagerMethodTarget target_;  // what every handler calls
    Table table_;                 // owns its entries
};
