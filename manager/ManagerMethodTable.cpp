/*
 * Turns a method name into a function call for the management interface. The constructor passes
 * the table to five registration functions, which fill it through Add; after that,
 * HandleMethodCall looks up the call's name and runs the matching function on the one shared
 * target.
 */
#include "manager/ManagerMethodTable.h"

#include "foundation/KDException.h"
#include "foundation/KelvorHashFunctions.h"
#include "manager/ManagerMethodHandlers.h"
#include "xmlrpc/KXRMethodCall.h"

ManagerMethodTable::ManagerMethodTable(ManagerMethodTarget target)
    : target_(std::move(target)), table_(StringHash, StringCompare) {
    // Runs in the body because the registration functions call Add on this object, which needs
    // table_ already built.
    InitMethodHandlers();
}

ManagerMethodTable::~ManagerMethodTable() { table_.Clear(true); }

void ManagerMethodTable::InitMethodHandlers() {
    mgrmethods::AddSettingsAndStateHandlers(*this);
    mgrmethods::AddDiskAndAccountHandlers(*this);
    mgrmethods::AddOperationHandlers(*this);
    mgrmethods::AddBackupRequestHandlers(*this);
    mgrmethods::AddLocalMachineHandlers(*this);
}

void ManagerMethodTable::Add(const char* name, ManagerMethodFunction function) {
    table_.Insert(new ManagerMethodCallHandler(name, function));
}

void ManagerMethodTable::HandleMethodCall(KXRDispatcher* /*dispatcher*/, KXRMethodCall* call,
                                          KXRMethodResponse* response) {
    if (!call || !response) KD_THROW_MSG(xAssertFailed, "call != NULL && response != NULL");
    const char* name = call->GetMethodName().GetString();
    // An unknown name ends in the throw below, before any handler has touched the target or the
    // response.
    ManagerMethodCallHandler* entry = table_.Lookup(name);
    if (!entry) KD_THROW(xMethodNotFound, "Method %s not recognized.", name);
    entry->handler(target_, *call, *response);
}

std::vector<CStr> ManagerMethodTable::Names() const {
    std::vector<CStr> names;
    for (Table::KelvorHashWalker walk(table_); ManagerMethodCallHandler* entry = walk.Current(); walk.Advance())
        names.push_back(entry->key);
    return names;
}
