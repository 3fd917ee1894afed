// Handlers: settings, service state, online checks and platform questions.
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"
#include "manager/IKDManagerOperations.h"
#include "manager/ManagerMethodConversions.h"
#include "manager/ManagerMethodHandlers.h"
#include "manager/SettingsFileName.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace mgrmethods {

namespace {

using Target = ManagerMethodTarget;
using Call = KXRMethodCall;
using Response = KXRMethodResponse;

void DeleteConfig(Target& m, Call&, Response&) { m.operations.DeleteConfig(); }

// The manager hands over an object that this handler owns, which matters because the conversion
// overwrites the secrets in it. The masked object is dropped after its text has been written.
void GetActiveConfiguration(Target& m, Call&, Response& response) {
    std::unique_ptr<GlobalConfig> config = m.operations.GetActiveConfiguration();
    response.AddParam("return", mgrconvert::SettingsTextWithoutSecrets(*config));
}

// SettingsText does no masking, which suits an empty configuration. The active one has to go
// through SettingsTextWithoutSecrets, or its secrets would be part of the response.
void GetEmptyConfiguration(Target& m, Call&, Response& response) {
    std::unique_ptr<GlobalConfig> config = m.operations.GetEmptyConfiguration();
    response.AddParam("return", mgrconvert::SettingsText(*config));
}

void LoadConfig(Target& m, Call& call, Response& response) {
    const CStr password = String(call, "password");
    const bool force = Bool(call, "forceLoadOnProtectedKeyFailure");
    const CStr fileName = String(call, "overrideConfigFilename");
    // Has no result to test, so it can refuse a name only by throwing. It must stay ahead of
    // LoadConfig, so that a refused name does not reach the operation.
    RequireBareSettingsFileName(fileName);
    response.AddParam("return", m.operations.LoadConfig(password, force, fileName));
}

// The conversion is complete before the operation is entered, so hidden values are filled in from
// the configuration that was active before the change. A text that does not parse leaves the
// manager as it was.
void Reconfigure(Target& m, Call& call, Response&) {
    m.operations.Reconfigure(mgrconvert::GlobalConfigFromText(m.operations, String(call, "configuration")));
}

// Reads and completes the text just as Reconfigure does; the two differ only in the operation that
// receives the configuration.
void SetConfig(Target& m, Call& call, Response&) {
    m.operations.SetConfig(mgrconvert::GlobalConfigFromText(m.operations, String(call, "configuration")));
}

// The choice about user interaction is sent as a number, so the values of
// ShouldAllowUserInteraction are part of the call format.
void SaveConfig(Target& m, Call& call, Response&) {
    m.operations.SaveConfig(static_cast<ShouldAllowUserInteraction>(Int(call, "allowUserInteraction")));
}

// Calls a hook of the target and not a manager operation. The hook is optional: when it is not
// set, the call does nothing and the caller gets the same empty response.
void BackupConfig(Target& m, Call&, Response&) {
    if (m.backupConfig) m.backupConfig();
}

// The state goes out as its number, so reordering the enum would change what callers read.
void GetManagerState(Target& m, Call&, Response& response) {
    response.AddParam("return", static_cast<int>(m.operations.GetManagerState()));
}

void IsActive(Target& m, Call&, Response& response) { response.AddParam("return", m.operations.IsActive()); }
void IsConfigured(Target& m, Call&, Response& response) { response.AddParam("return", m.operations.IsConfigured()); }
void Login(Target& m, Call& call, Response&) { m.operations.Login(Bool(call, "firstLogin")); }
void Startup(Target& m, Call&, Response&) { m.operations.Startup(); }
void Shutdown(Target& m, Call&, Response&) { m.operations.Shutdown(); }

// Being offline is an answer here, not a failed call: the reason travels as text in
// "lastException", which is "" when the operation set none. An exception thrown by the operation
// itself still ends the call.
void IsOnline(Target& m, Call& call, Response& response) {
    std::unique_ptr<KDException> failure;
    // The result is stored first because failure may be read only after the operation has had the
    // chance to fill it.
    const bool online = m.operations.IsOnline(Bool(call, "useCache"), &failure);
    response.AddParam("return", online);
    response.AddParam("lastException", mgrconvert::ExceptionText(failure.get()));
}

// The "configuration" parameter holds the proxy text here and is passed on unparsed, not as a
// whole settings text.
void RunSingleOnlineCheck(Target& m, Call& call, Response& response) {
    const CStr proxy = String(call, "configuration");
    std::unique_ptr<KDException> failure;
    const bool online = m.operations.RunSingleOnlineCheck(proxy, &failure);
    response.AddParam("return", online);
    response.AddParam("lastException", mgrconvert::ExceptionText(failure.get()));
}

// Answers under "exception", where the two checks use "lastException", and sends no "return". An
// empty text means there is no stored exception.
void CopyLastOnlineException(Target& m, Call&, Response& response) {
    std::unique_ptr<KDException> failure = m.operations.CopyLastOnlineException();
    response.AddParam("exception", mgrconvert::ExceptionText(failure.get()));
}

void GetPlatform(Target& m, Call&, Response& response) { response.AddParam("return", m.operations.GetPlatform()); }
void GetWindowsVersion(Target& m, Call&, Response& response) {
    response.AddParam("return", m.operations.GetWindowsVersion());
}
void GetMacVersion(Target& m, Call&, Response& response) { response.AddParam("return", m.operations.GetMacVersion()); }
void HasBackupPrivilege(Target& m, Call&, Response& response) {
    response.AddParam("return", m.operations.HasBackupPrivilege());
}

}  // namespace

// The functions above are visible only in this file, so each needs its entry here to be callable.
void AddSettingsAndStateHandlers(ManagerMethodTable& table) {
    table.Add("mgr.DeleteConfig", DeleteConfig);
    table.Add("mgr.GetActiveConfiguration", GetActiveConfiguration);
    table.Add("mgr.GetEmptyConfiguration", GetEmptyConfiguration);
    table.Add("mgr.LoadConfig", LoadConfig);
    table.Add("mgr.Reconfigure", Reconfigure);
    table.Add("mgr.SetConfig", SetConfig);
    table.Add("mgr.SaveConfig", SaveConfig);
    table.Add("mgr.BackupConfig", BackupConfig);
    table.Add("mgr.GetManagerState", GetManagerState);
    table.Add("mgr.IsActive", IsActive);
    table.Add("mgr.IsConfigured", IsConfigured);
    table.Add("mgr.Login", Login);
    table.Add("mgr.Startup", Startup);
    table.Add("mgr.Shutdown", Shutdown);
    table.Add("mgr.IsOnline", IsOnline);
    table.Add("mgr.RunSingleOnlineCheck", RunSingleOnlineCheck);
    table.Add("mgr.CopyLastOnlineException", CopyLastOnlineException);
    table.Add("mgr.GetPlatform", GetPlatform);
    table.Add("mgr.GetWindowsVersion", GetWindowsVersion);
    table.Add("mgr.GetMacVersion", GetMacVersion);
    table.Add("mgr.HasBackupPrivilege", HasBackupPrivilege);
}

}  // namespace mgrmethods
