// Handlers: the local file system, the desktop-only operations and the
// interlane test.
#include "diskcore/DirectoryList.h"
#include "foundation/KDException.h"
#include "manager/IKDManagerOperations.h"
#include "manager/ManagerMethodHandlers.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace mgrmethods {

namespace {

using Target = ManagerMethodTarget;
using Call = KXRMethodCall;
using Response = KXRMethodResponse;

// Both parameters are required, "includeFiles" too: leaving it out is an error, not a default of
// false.
void GetLocalDirectoryListing(Target& m, Call& call, Response& response) {
    const CStr path = String(call, "path");
    std::unique_ptr<DirectoryList> list = m.operations.GetLocalDirectoryListing(path, Bool(call, "includeFiles"));
    // Without a list there is nothing to serialise, so null becomes an exception and the caller
    // does not get a response lacking its "return".
    if (!list) KD_THROW_MSG(xAssertFailed, "list != NULL");
    // The cast selects the AddParam overload for objects that write themselves into the response.
    // The list stays owned by the local and is destroyed when the handler returns.
    response.AddParam("return", static_cast<const KXRDirectlySerializable*>(list.get()));
}

void CreateLocalDirectory(Target& m, Call& call, Response& response) {
    response.AddParam("return", m.operations.CreateLocalDirectory(String(call, "path")));
}

void DirectoryExists(Target& m, Call& call, Response& response) {
    response.AddParam("return", m.operations.DirectoryExistsUTF8(String(call, "path")));
}

void IsDirectoryWriteable(Target& m, Call& call, Response& response) {
    response.AddParam("return", m.operations.IsDirectoryWriteableUTF8(String(call, "path")));
}

void GetAvailableDrives(Target& m, Call&, Response& response) {
    response.AddParam("return", m.operations.GetAvailableDrives());
}

// The locals fix the order in which missing parameters are reported: path, user name, password.
void NetAddConnection(Target& m, Call& call, Response& response) {
    const CStr path = String(call, "path");
    const CStr username = String(call, "username");
    const CStr password = String(call, "password");
    response.AddParam("return", m.operations.NetAddConnection(path, username, password));
}

void NetCancelConnection(Target& m, Call& call, Response& response) {
    response.AddParam("return", m.operations.NetCancelConnection(String(call, "path")));
}

// Nothing here ends the impersonation when the call returns; the caller has to ask for that with
// the separate revert method.
void ImpersonateNetworkUser(Target& m, Call& call, Response& response) {
    const CStr username = String(call, "username");
    const CStr password = String(call, "password");
    response.AddParam("return", m.operations.ImpersonateNetworkUser(username, password));
}

void RevertNetworkUserToSelf(Target& m, Call&, Response&) { m.operations.RevertNetworkUserToSelf(); }

void TestInterlaneConnection(Target& m, Call&, Response& response) {
    response.AddParam("return", m.operations.TestInterlaneConnection());
}

}  // namespace

// The registered name decides what a caller must send, and it can differ from the function's:
// DirectoryExists and IsDirectoryWriteable are registered with the ending "UTF8", like the
// operations they call.
void AddLocalMachineHandlers(ManagerMethodTable& table) {
    table.Add("mgr.GetLocalDirectoryListing", GetLocalDirectoryListing);
    table.Add("mgr.CreateLocalDirectory", CreateLocalDirectory);
    table.Add("mgr.DirectoryExistsUTF8", DirectoryExists);
    table.Add("mgr.IsDirectoryWriteableUTF8", IsDirectoryWriteable);
    table.Add("mgr.GetAvailableDrives", GetAvailableDrives);
    table.Add("mgr.NetAddConnection", NetAddConnection);
    table.Add("mgr.NetCancelConnection", NetCancelConnection);
    table.Add("mgr.ImpersonateNetworkUser", ImpersonateNetworkUser);
    // The front end's name for RevertNetworkUserToSelf.
    table.Add("mgr.kMMgrRevertNetworkUserToSelf", RevertNetworkUserToSelf);
    table.Add("mgr.TestInterlaneConnection", TestInterlaneConnection);
}

}  // namespace mgrmethods
