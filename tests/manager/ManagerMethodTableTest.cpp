// The "mgr." method table through the real dispatcher against a recording
// fake of the manager's operations: every name with its parameters, the
// arguments the operation receives, the results and their types; each
// required parameter left out; parameters of the wrong type; the conversions
// of settings texts, lists and secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "foundation/KXMLDoc.h"
#include "foundation/KXMLEscape.h"
#include "manager/ManagerMethodConversions.h"
#include "manager/ManagerMethodTable.h"
#include "manager/ManagerSecrets.h"
#include "tests/manager/RecordingManagerOperations.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SecretWatch.h"
#include "xmlrpc/KXRCallable.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace {

// Sends XML-RPC call texts through the real dispatcher into the method table, whose operations are
// a fake that records each call as one line of text. Param rows become XML in CallText, and
// Results reads a response back into names, types and texts. AllMethods is the shared list behind
// the tests for names, successful calls and left-out parameters. Failures leave Send as
// exceptions, which Refused catches. The later tests cover the conversions, and above all that
// secrets are hidden on the way out and filled in again on the way back. Recorded calls add up
// until a test clears them.
enum class Kind { Int, Int64, Bool, String, Raw };

// One parameter before it becomes XML. The value is held as text whatever its kind, so one row
// type serves all methods.
struct Param {
    std::string name;
    Kind kind;
    std::string value;  // decimal, "0"/"1", the text, or the value XML
};

// These helpers keep the rows short and set the kind. A wrong type is written by picking another
// helper: S("bucketID", "3") sends a string where an int is due.
Param I(const char* name, int value) { return {name, Kind::Int, std::to_string(value)}; }
Param L(const char* name, int64_t value) { return {name, Kind::Int64, std::to_string(value)}; }
Param B(const char* name, bool value) { return {name, Kind::Bool, value ? "1" : "0"}; }
Param S(const char* name, const std::string& text) { return {name, Kind::String, text}; }
Param Raw(const char* name, const std::string& xml) { return {name, Kind::Raw, xml}; }

// Wraps a value in its type element. XML-RPC has no standard 64-bit type, so such a number travels
// as a marked string: 5000000000 becomes "_i8:5000000000" inside a string element. Only String
// values are escaped; Raw goes in as it is, so that arrays, restore lists and deliberately wrong
// values can be sent.
std::string ValueXml(const Param& p) {
    switch (p.kind) {
        case Kind::Int:
            return "<int>" + p.value + "</int>";
        case Kind::Int64:
            return "<string>_i8:" + p.value + "</string>";
        case Kind::Bool:
            return "<boolean>" + p.value + "</boolean>";
        case Kind::String:
            return std::string("<string>") + XMLEncode(p.value.c_str()).GetString() + "</string>";
        case Kind::Raw:
            return p.value;
    }
    // Every kind returns inside the switch; this only gives the function a value on the path after
    // it.
    return {};
}

// Builds the call text and leaves out the parameter at index skip. The default -1 matches no
// index, so everything is sent. Method and parameter names are not escaped and must be plain XML
// text.
std::string CallText(const std::string& method, const std::vector<Param>& params, int skip = -1) {
    std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
    for (size_t i = 0; i < params.size(); ++i) {
        if (static_cast<int>(i) == skip) continue;
        text += "<param name=\"" + params[i].name + "\"><value>" + ValueXml(params[i]) + "</value></param>";
    }
    return text + "</params></methodCall>";
}

// One result as the response carries it: name, the value's type element
// ("i8" for an "_i8:" string) and its text.
struct Result {
    std::string name;
    std::string type;
    std::string text;
};

// Walks from the root to its first child, then over each param to its value and the type element
// inside. A null at any level gives an empty list or an empty type, so a malformed response fails
// the comparison and does not crash here.
std::vector<Result> Results(const std::string& response) {
    KXMLDoc document;
    // ParseDocument returns 1 on success. EXPECT is used because the ASSERT macros return void and
    // do not compile in a function that returns a value.
    EXPECT_EQ(document.ParseDocument(response.c_str(), false), 1) << response;
    std::vector<Result> results;
    KXMLElement* params = document.GetRootElement() ? document.GetRootElement()->GetFirstChild() : nullptr;
    for (KXMLElement* p = params ? params->GetFirstChild() : nullptr; p; p = p->GetNextSibling()) {
        KXMLElement* value = p->GetFirstChild();
        KXMLElement* typed = value ? value->GetFirstChild() : nullptr;
        Result r{p->GetAttributeValue("name", ""), typed ? typed->name.GetString() : "", ""};
        if (typed) r.text = typed->GetData();
        // rfind from position 0 tests the prefix only. The type is renamed but the text keeps its
        // "_i8:", which is why the size test expects "_i8:5000000000".
        if (r.type == "string" && r.text.rfind("_i8:", 0) == 0) r.type = "i8";
        results.push_back(r);
    }
    return results;
}

// The table as the dispatcher reaches it.
class TableCallable : public KXRCallable {
public:
    explicit TableCallable(ManagerMethodTarget target) : table(std::move(target)) {}
    void HandleMethodCall(KXRDispatcher* d, KXRMethodCall* c, KXRMethodResponse* r) override {
        table.HandleMethodCall(d, c, r);
    }
    // Public, so that the test of the names can read the table directly.
    ManagerMethodTable table;
};

class ManagerMethodTableTest : public ::testing::Test {
protected:
    // Takes a finished call text, for calls in which a parameter is left out; the overload below
    // builds the text from rows.
    std::string Send(const std::string& text) {
        return dispatcher_.HandleRequest(&callable_, text.c_str()).GetString();
    }
    std::string Send(const std::string& method, const std::vector<Param>& params) {
        return Send(CallText(method, params));
    }
    // Returns what the call threw. A code of 0 means that nothing was thrown, which the test of
    // successful calls relies on.
    CaughtKDException Refused(const std::string& method, const std::vector<Param>& params) {
        return ThrownBy([&] { Send(method, params); });
    }

    // Has to be declared before callable_, whose initializer takes its target from this object.
    RecordingManagerOperations ops_;
    TableCallable callable_{ops_.Target()};
    KXRDispatcher dispatcher_{KDFakeClock::AdvancingFrom(1700000000)};
};

// The root names "anything" and "x" are arbitrary on purpose: disk and job settings are found by
// their own element under any root. The fake records the names inside, "alpha" and "Nightly".
const char kDiskText[] = "<anything><BucketConfig><bucketName>alpha</bucketName></BucketConfig></anything>";
const char kJobText[] = "<x><BackupJobConfig><jobName>Nightly</jobName></BackupJobConfig></x>";
const char kSettingsText[] =
    "<configuration><GlobalConfig><loginAccount><userName>bob</userName></loginAccount></GlobalConfig>"
    "</configuration>";
// Two rows under bucket 3 and job 4, which the fake records as "StartBackupCleanup 3 4 2".
const char kCleanupText[] =
    "<deletedFileList bucketId=\"3\" backupJobId=\"4\"><file path=\"/a\" isDir=\"0\"/><file path=\"/b\" "
    "isDir=\"1\"/></deletedFileList>";

// Builds the list with RestoreFileList and its own serializer, so the XML has the form the class
// writes. The number of entries is what the fake records last: two give "StartLegacyRestore 3 2".
std::string RestoreListXml(int entries) {
    RestoreFileList list;
    for (int i = 0; i < entries; ++i)
        list.AddRestoreFile(("/r/f" + std::to_string(i)).c_str(), ("/l/f" + std::to_string(i)).c_str(), false, false, 1,
                            true, 10, nullptr, false);
    CStr out;
    list.SerializeTo(out);
    return out.GetString();
}

// One row of the method list. The parameters have to be complete, since another test leaves out
// each in turn and expects a failure.
struct MethodCase {
    std::string method;
    std::vector<Param> params;
    std::string call;                                          // what the fake records
    std::vector<std::pair<std::string, std::string>> results;  // name and type, in order
};

// Lists every method with a valid call, so a new table entry needs a row here and a higher count
// in the name test. The recorded operation can differ from the method name:
// "mgr.StartBlockRestore" runs StartBlockBackupRestore. Results are compared in order, and that
// order varies: IsOnline puts "return" first, GetNextBackupJobInfo puts it last. An empty result
// list means the method answers without any value.
std::vector<MethodCase> AllMethods() {
    const std::string rf = RestoreListXml(2);
    // Two legacy keys, recorded as "2 k1 k2" at the end of the ChangeBucketPassword line. In that
    // row encryptFilenames is sent before the passwords but recorded after them, which shows that
    // parameters are found by name and not by position.
    const std::string keys =
        "<array><data><value><string>k1</string></value><value><string>k2</string></value>"
        "</data></array>";
    return {
        {"mgr.DeleteConfig", {}, "DeleteConfig", {}},
        {"mgr.GetActiveConfiguration", {}, "GetActiveConfiguration", {{"return", "string"}}},
        {"mgr.GetEmptyConfiguration", {}, "GetEmptyConfiguration", {{"return", "string"}}},
        {"mgr.LoadConfig",
         {S("password", "pw"), B("forceLoadOnProtectedKeyFailure", true), S("overrideConfigFilename", "o.xml")},
         "LoadConfig pw 1 o.xml",
         {{"return", "boolean"}}},
        {"mgr.Reconfigure", {S("configuration", kSettingsText)}, "Reconfigure bob", {}},
        {"mgr.SetConfig", {S("configuration", kSettingsText)}, "SetConfig bob", {}},
        {"mgr.SaveConfig", {I("allowUserInteraction", 1)}, "SaveConfig 1", {}},
        {"mgr.BackupConfig", {}, "BackupConfig", {}},
        {"mgr.GetManagerState", {}, "GetManagerState", {{"return", "int"}}},
        {"mgr.IsActive", {}, "IsActive", {{"return", "boolean"}}},
        {"mgr.IsConfigured", {}, "IsConfigured", {{"return", "boolean"}}},
        {"mgr.Login", {B("firstLogin", true)}, "Login 1", {}},
        {"mgr.Startup", {}, "Startup", {}},
        {"mgr.Shutdown", {}, "Shutdown", {}},
        {"mgr.IsOnline", {B("useCache", false)}, "IsOnline 0", {{"return", "boolean"}, {"lastException", "string"}}},
        {"mgr.RunSingleOnlineCheck",
         {S("configuration", "http://proxy:8080")},
         "RunSingleOnlineCheck http://proxy:8080",
         {{"return", "boolean"}, {"lastException", "string"}}},
        {"mgr.CopyLastOnlineException", {}, "CopyLastOnlineException", {{"exception", "string"}}},
        {"mgr.GetPlatform", {}, "GetPlatform", {{"return", "int"}}},
        {"mgr.GetWindowsVersion", {}, "GetWindowsVersion", {{"return", "int"}}},
        {"mgr.GetMacVersion", {}, "GetMacVersion", {{"return", "int"}}},
        {"mgr.HasBackupPrivilege", {}, "HasBackupPrivilege", {{"return", "boolean"}}},
        {"mgr.AddBucket", {S("configuration", kDiskText)}, "AddBucket alpha", {{"return", "int"}}},
        {"mgr.RemoveBucket", {I("bucketID", 3)}, "RemoveBucket 3", {}},
        {"mgr.AddBackupJob",
         {I("bucketID", 3), S("configuration", kJobText)},
         "AddBackupJob 3 Nightly",
         {{"return", "int"}}},
        {"mgr.RemoveBackupJob", {I("bucketID", 3), I("backupJobID", 4)}, "RemoveBackupJob 3 4", {}},
        {"mgr.CreateBackupVault", {I("bucketID", 3)}, "CreateBackupVault 3", {}},
        {"mgr.EnableAllBackups", {B("enable", true)}, "EnableAllBackups 1", {}},
        {"mgr.IsAllBackupsEnabled", {}, "IsAllBackupsEnabled", {{"return", "boolean"}}},
        {"mgr.EnableSync", {B("enable", false)}, "EnableSync 0", {}},
        {"mgr.IsSyncEnabled", {}, "IsSyncEnabled", {{"return", "boolean"}}},
        {"mgr.CheckBucketPassword",
         {S("configuration",
            "<r><BucketConfig><bucketName>beta</bucketName><bucketID>77</bucketID></BucketConfig></r>"),
          S("password", "pw")},
         "CheckBucketPassword beta 77 pw",
         {{"return", "boolean"}}},
        {"mgr.ChangeBucketPassword",
         {I("bucketID", 3), B("encryptFilenames", true), S("oldPassword", "old"), S("password", "new"),
          Raw("legacyKeys", keys)},
         "ChangeBucketPassword 3 old new 1 2 k1 k2",
         {{"return", "boolean"}}},
        {"mgr.CreateBucket",
         {I("bucketType", 3), I("accountType", 2), S("name", "gamma"), I("location", 1), S("accessKey", "ak")},
         "CreateBucket 3 2 gamma 1 ak",
         {{"return", "string"}}},
        {"mgr.DeleteBucket",
         {I("accountType", 1), S("name", "gamma"), S("accessKey", "ak")},
         "DeleteBucket 1 gamma ak",
         {}},
        {"mgr.GetBucketList", {}, "GetBucketList", {{"return", "string"}}},
        {"mgr.CheckAmazonS3Credentials",
         {S("accessKey", "ak"), S("secretKey", "sk")},
         "CheckAmazonS3Credentials ak sk",
         {{"return", "boolean"}}},
        {"mgr.GetWebAccessURLByBucketID", {I("bucketID", 3)}, "GetWebAccessURLByBucketID 3", {{"return", "string"}}},
        {"mgr.RestartKeyManagerForBucketByID", {I("bucketID", 3)}, "RestartKeyManagerForBucketByID 3", {}},
        {"mgr.UpdateSubAccount", {S("password", "pw")}, "UpdateSubAccount pw", {{"return", "boolean"}}},
        {"mgr.IsSubAccountPasswordUpdatable", {}, "IsSubAccountPasswordUpdatable", {{"return", "boolean"}}},
        {"mgr.UpgradeBucket",
         {I("bucketID", 3), S("name", "n"), B("highSecurity", true), S("password", "pw"), B("encryptFilenames", false),
          B("delete", true)},
         "UpgradeBucket 3 n 1 pw 0 1",
         {}},
        {"mgr.DeleteBackupVault", {I("bucketID", 3), S("backupGUID", "g")}, "DeleteBackupVault 3 g", {}},
        {"mgr.CancelActiveOperation", {I("bucketID", 3), I("operationID", 5)}, "CancelActiveOperation 3 5", {}},
        {"mgr.CancelBackupRestore", {I("bucketID", 3), I("backupJobID", 4)}, "CancelBackupRestore 3 4", {}},
        {"mgr.CancelQueuedOperations", {I("bucketID", 3)}, "CancelQueuedOperations 3", {}},
        {"mgr.ExpireClearCache", {I("bucketID", 3), I("cacheType", 2), B("clear", true)}, "ExpireClearCache 3 2 1", {}},
        {"mgr.RunBackup", {I("bucketID", 3), I("backupJobID", 4)}, "RunBackup 3 4", {}},
        {"mgr.RunConsistencyCheck", {I("bucketID", 3)}, "RunConsistencyCheck 3", {}},
        {"mgr.GetActiveOperationReport", {I("bucketID", 3)}, "GetActiveOperationReport 3", {{"return", "struct"}}},
        {"mgr.GetPendingOperationReport", {I("bucketID", 3)}, "GetPendingOperationReport 3", {{"return", "struct"}}},
        {"mgr.FlushLogs", {}, "FlushLogs", {}},
        {"mgr.GetLastBackupLogEntry",
         {I("lastModifiedTime", 100)},
         "GetLastBackupLogEntry 100",
         {{"lastModifiedTime", "int"}, {"backup", "struct"}}},
        {"mgr.StartDrives", {}, "StartDrives", {}},
        {"mgr.ShutdownDrives", {}, "ShutdownDrives", {}},
        {"mgr.RemapDrive", {I("bucketID", 3)}, "RemapDrive 3", {}},
        {"mgr.UpdateNetworkDrives", {}, "UpdateNetworkDrives", {}},
        {"mgr.GetDirectoryListing",
         {I("bucketID", 3), S("path", "/p")},
         "GetDirectoryListing 3 /p",
         {{"return", "array"}}},
        {"mgr.GetSnapshotDirectoryListing",
         {I("bucketID", 3), S("path", "/p"), L("snapshotTime", 5000000000)},
         "GetSnapshotDirectoryListing 3 /p 5000000000",
         {{"return", "array"}}},
        {"mgr.StartBlockRestore",
         {I("bucketID", 3), S("backupGUID", "g"), Raw("rfList", rf)},
         "StartBlockBackupRestore 3 g 2",
         {}},
        {"mgr.StartLegacyRestore", {I("bucketID", 3), Raw("rfList", rf)}, "StartLegacyRestore 3 2", {}},
        {"mgr.StartBackupSearch",
         {I("bucketID", 3), I("backupJobID", 4), I("notifyParam", 6)},
         "StartBackupSearch 3 4 6",
         {{"return", "boolean"}}},
        {"mgr.StartBackupCleanup", {S("list", kCleanupText)}, "StartBackupCleanup 3 4 2", {{"return", "boolean"}}},
        {"mgr.StartBackupGarbageCollection",
         {I("bucketID", 3)},
         "StartBackupGarbageCollection 3",
         {{"return", "boolean"}}},
        {"mgr.StartBackupOptimization", {I("bucketID", 3)}, "StartBackupOptimization 3", {{"return", "boolean"}}},
        {"mgr.GetNextBackupJobInfo",
         {},
         "GetNextBackupJobInfo 0 ''",
         {{"time", "int"}, {"name", "string"}, {"return", "boolean"}}},
        {"mgr.GetBackupVaultList", {I("bucketID", 3)}, "GetBackupVaultList 3", {{"return", "string"}}},
        {"mgr.GetBackupList", {I("bucketID", 3), S("backupGUID", "g")}, "GetBackupList 3 g", {{"return", "string"}}},
        {"mgr.GetBackupDirectoryListing",
         {I("bucketID", 3), S("backupGUID", "g"), I("backupID", 8), S("path", "/p"), B("includeDirectories", true),
          B("includeFiles", false)},
         "GetBackupDirectoryListing 3 g 8 /p 1 0",
         {{"return", "array"}}},
        {"mgr.GetBackupDirectorySize",
         {I("bucketID", 3), S("backupGUID", "g"), I("backupID", 8), S("path", "/p"), B("includeSubdirs", true)},
         "GetBackupDirectorySize 3 g 8 /p 1 0 0",
         {{"fileCount", "int"}, {"totalSize", "i8"}}},
        {"mgr.OpenBackupVaultForRestore",
         {I("bucketID", 3), S("backupGUID", "g"), B("openIfNotPresent", true)},
         "OpenBackupVaultForRestore 3 g 1",
         {{"return", "int"}}},
        {"mgr.AsyncQueryBackupStats",
         {I("bucketID", 3), S("backupGUID", "g"), B("startNewQuery", true)},
         "AsyncQueryBackupStats 3 g 1 0",
         {{"return", "boolean"}, {"stats", "backupStats"}}},
        {"mgr.GetLocalDirectoryListing",
         {S("path", "/tmp"), B("includeFiles", true)},
         "GetLocalDirectoryListing /tmp 1",
         {{"return", "array"}}},
        {"mgr.CreateLocalDirectory", {S("path", "/tmp/x")}, "CreateLocalDirectory /tmp/x", {{"return", "boolean"}}},
        {"mgr.DirectoryExistsUTF8", {S("path", "/tmp")}, "DirectoryExistsUTF8 /tmp", {{"return", "boolean"}}},
        {"mgr.IsDirectoryWriteableUTF8", {S("path", "/tmp")}, "IsDirectoryWriteableUTF8 /tmp", {{"return", "boolean"}}},
        {"mgr.GetAvailableDrives", {}, "GetAvailableDrives", {{"return", "int"}}},
        {"mgr.NetAddConnection",
         {S("path", "//s/x"), S("username", "u"), S("password", "p")},
         "NetAddConnection //s/x u p",
         {{"return", "boolean"}}},
        {"mgr.NetCancelConnection", {S("path", "//s/x")}, "NetCancelConnection //s/x", {{"return", "int"}}},
        {"mgr.ImpersonateNetworkUser",
         {S("username", "u"), S("password", "p")},
         "ImpersonateNetworkUser u p",
         {{"return", "boolean"}}},
        {"mgr.kMMgrRevertNetworkUserToSelf", {}, "RevertNetworkUserToSelf", {}},
        {"mgr.TestInterlaneConnection", {}, "TestInterlaneConnection", {{"return", "boolean"}}},
    };
}

TEST_F(ManagerMethodTableTest, HoldsExactlyTheMethodsOfTheList) {
    // Vectors are used and not sets, so a name registered twice shows up as a difference.
    std::vector<std::string> expected;
    for (const MethodCase& c : AllMethods()) expected.push_back(c.method);
    std::vector<std::string> names;
    for (const CStr& name : callable_.table.Names()) names.push_back(name.GetString());
    // Both sides are sorted because the order of the table does not matter here.
    std::sort(expected.begin(), expected.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    // The fixed count also catches a method that disappears from the table and from the list at
    // the same time.
    EXPECT_EQ(names.size(), 81u);
}

TEST_F(ManagerMethodTableTest, EachMethodCallsItsOperationWithTheConvertedArgumentsAndAnswersItsResults) {
    for (const MethodCase& c : AllMethods()) {
        SCOPED_TRACE(c.method);
        // Emptied for each method, so the comparison below sees this call alone.
        ops_.calls.clear();
        std::string response;
        const CaughtKDException failure = ThrownBy([&] { response = Send(c.method, c.params); });
        // Stops the whole test at the first method that throws, since there would be no response
        // to read.
        ASSERT_EQ(failure.code, 0) << failure.message;
        const std::vector<std::string> expectedCalls = {c.call};
        // Comparing the whole list catches a second, unwanted operation as well as a wrong
        // argument.
        EXPECT_EQ(ops_.calls, expectedCalls);
        std::vector<std::pair<std::string, std::string>> got;
        for (const Result& r : Results(response)) got.emplace_back(r.name, r.type);
        EXPECT_EQ(got, c.results) << response;
    }
}

TEST_F(ManagerMethodTableTest, EachRequiredParameterLeftOutFailsWith10AndCallsNothing) {
    // These may be left out for ChangeBucketPassword only. The same name is required elsewhere:
    // UpdateSubAccount without "password" has to fail.
    const std::set<std::string> optional = {"oldPassword", "password", "legacyKeys"};
    for (const MethodCase& c : AllMethods()) {
        for (size_t i = 0; i < c.params.size(); ++i) {
            if (c.method == "mgr.ChangeBucketPassword" && optional.count(c.params[i].name)) continue;
            SCOPED_TRACE(c.method + " without " + c.params[i].name);
            ops_.calls.clear();
            const CaughtKDException failure =
                ThrownBy([&] { Send(CallText(c.method, c.params, static_cast<int>(i))); });
            EXPECT_EQ(failure.code, xXMLParseFailed);
            // The message names the parameter that was left out, for example "Element with
            // name=bucketID not found".
            EXPECT_EQ(failure.message, "Element with name=" + c.params[i].name + " not found");
            // Parameters are converted before the operation runs, so a call that lacks even its
            // last one starts nothing.
            EXPECT_TRUE(ops_.calls.empty());
        }
    }
}

TEST_F(ManagerMethodTableTest, NamesOutsideTheTableFailWith114) {
    // Names match exactly. The first two are names of operations whose methods are called
    // differently; others differ from a real method only in letter case, in the prefix or in a
    // trailing blank.
    for (const char* name : {"mgr.RevertNetworkUserToSelf", "mgr.StartBlockBackupRestore", "mgr.getbucketlist",
                             "mgr.Think", "GetBucketList", "mgr.GetBucketList "}) {
        SCOPED_TRACE(name);
        const CaughtKDException failure = Refused(name, {});
        EXPECT_EQ(failure.code, xMethodNotFound);
        EXPECT_EQ(failure.message, std::string("Method ") + name + " not recognized.");
    }
    // The record is not cleared inside the loop, so this covers all six names.
    EXPECT_TRUE(ops_.calls.empty());
}

// Covers four kinds of bad input: a value of the wrong type, a text that does not parse, a restore
// list with bad indexes, and a settings file name that leaves its folder. The code depends on the
// text: unreadable settings give xCorruptedSettingsData, while disk, job, password check and
// cleanup texts give xXMLParseFailed.
TEST_F(ManagerMethodTableTest, BadParametersGetAClearFaultAndCallNothing) {
    // The index cases put a single string, "/l/", behind this head, so 0 is the only valid index.
    // A localPath of -1 is refused as a parse failure, while 1, just past the end, fails with
    // xAssertFailed.
    const std::string rfHead = "<restoreFileList defaultOwner='' totalSize='0' restoreOptions='0'>";
    // Leaves restoreFiles open; the case that uses it closes the element itself.
    const std::string oneFile = "<restoreFiles><file localFileName='a' remoteFileName='a'/>";
    const struct {
        const char* what;
        std::string method;
        std::vector<Param> params;
        // The expected code. The LoadConfig cases expect xInvalidFilename for a slash anywhere in
        // the name and for ".." alone, while the plain "o.xml" in the method list is accepted.
        int code;
    } cases[] = {
        {"bucket id as a string", "mgr.RemoveBucket", {S("bucketID", "3")}, xValueTypeMismatch},
        {"boolean as an int", "mgr.EnableSync", {I("enable", 1)}, xValueTypeMismatch},
        {"path as an int", "mgr.DirectoryExistsUTF8", {I("path", 1)}, xValueTypeMismatch},
        {"int64 as a boolean",
         "mgr.GetSnapshotDirectoryListing",
         {I("bucketID", 1), S("path", "/"), B("snapshotTime", true)},
         xValueTypeMismatch},
        {"legacy keys as a string",
         "mgr.ChangeBucketPassword",
         {I("bucketID", 1), B("encryptFilenames", false), S("legacyKeys", "k")},
         xValueTypeMismatch},
        {"legacy keys holding an int",
         "mgr.ChangeBucketPassword",
         {I("bucketID", 1), B("encryptFilenames", false),
          Raw("legacyKeys", "<array><data><value><int>1</int></value></data></array>")},
         xValueTypeMismatch},
        {"settings text that is not XML",
         "mgr.SetConfig",
         {S("configuration", "<configuration>")},
         xCorruptedSettingsData},
        // The parser never accepts a text without a root element.
        {"settings text without a root",
         "mgr.Reconfigure",
         {S("configuration", "<?xml version=\"1.0\"?>")},
         xCorruptedSettingsData},
        {"disk text that is not XML", "mgr.AddBucket", {S("configuration", "not xml")}, xXMLParseFailed},
        {"empty disk text", "mgr.AddBucket", {S("configuration", "")}, xXMLParseFailed},
        {"job text that is not XML",
         "mgr.AddBackupJob",
         {I("bucketID", 1), S("configuration", "<x><y></x>")},
         xXMLParseFailed},
        {"password check text that is not XML",
         "mgr.CheckBucketPassword",
         {S("configuration", "<BucketConfig>"), S("password", "p")},
         xXMLParseFailed},
        {"cleanup list that is not XML", "mgr.StartBackupCleanup", {S("list", "<deletedFileList>")}, xXMLParseFailed},
        {"restore list with index -1",
         "mgr.StartLegacyRestore",
         {I("bucketID", 1),
          Raw("rfList", rfHead + "<restoreFiles><file localPath='-1' remotePath='0' "
                                 "localFileName='a' remoteFileName='a'/></restoreFiles><strings><s>/l/</s></strings>"
                                 "</restoreFileList>")},
         xXMLParseFailed},
        {"restore list with an index past the strings",
         "mgr.StartLegacyRestore",
         {I("bucketID", 1),
          Raw("rfList", rfHead + "<restoreFiles><file localPath='1' remotePath='0' "
                                 "localFileName='a' remoteFileName='a'/></restoreFiles><strings><s>/l/</s></strings>"
                                 "</restoreFileList>")},
         xAssertFailed},
        {"restore list without strings",
         "mgr.StartLegacyRestore",
         {I("bucketID", 1), Raw("rfList", rfHead + oneFile + "</restoreFiles></restoreFileList>")},
         xXMLParseFailed},
        {"restore list that is a string",
         "mgr.StartBlockRestore",
         {I("bucketID", 1), S("backupGUID", "g"), S("rfList", "x")},
         xXMLParseFailed},
        {"settings file name with a folder",
         "mgr.LoadConfig",
         {S("password", ""), B("forceLoadOnProtectedKeyFailure", false), S("overrideConfigFilename", "/etc/passwd")},
         xInvalidFilename},
        {"settings file name above the folder",
         "mgr.LoadConfig",
         {S("password", ""), B("forceLoadOnProtectedKeyFailure", false), S("overrideConfigFilename", "..")},
         xInvalidFilename},
        {"settings file name climbing out",
         "mgr.LoadConfig",
         {S("password", ""), B("forceLoadOnProtectedKeyFailure", false), S("overrideConfigFilename", "../x")},
         xInvalidFilename},
        {"settings file name in a sub-folder",
         "mgr.LoadConfig",
         {S("password", ""), B("forceLoadOnProtectedKeyFailure", false), S("overrideConfigFilename", "a/b")},
         xInvalidFilename},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ops_.calls.clear();
        const CaughtKDException failure = Refused(c.method, c.params);
        // The message is printed on a mismatch, since the code alone does not tell which
        // conversion refused the call.
        EXPECT_EQ(failure.code, c.code) << failure.message;
        EXPECT_TRUE(ops_.calls.empty());
    }
}

TEST_F(ManagerMethodTableTest, RestoreListsWithoutAttributesOrWithManyStringsReachTheOperation) {
    // The head has no totalSize and the file rows have no attributes at all, so every value has to
    // come from a default.
    const std::string head = "<restoreFileList defaultOwner='' restoreOptions='0'><restoreFiles>";
    std::string many = head + "<file/></restoreFiles><strings>";
    // A hundred thousand strings against one file row: the string table may be far larger than the
    // number of files that refer to it.
    for (int i = 0; i < 100000; ++i) many += "<s>/d" + std::to_string(i) + "/</s>";
    many += "</strings></restoreFileList>";
    // With an empty string table the file row is dropped and 0 entries arrive; with at least one
    // string the same row counts. The order matters, because the checks after the loop look at the
    // list of the last case.
    const struct {
        std::string list;
        int entries;
    } cases[] = {
        {head + "<file/></restoreFiles><strings></strings></restoreFileList>", 0},
        {many, 1},
        {head + "<file/></restoreFiles><strings><s>/d/</s></strings></restoreFileList>", 1},
    };
    for (const auto& c : cases) {
        ops_.calls.clear();
        Send("mgr.StartLegacyRestore", {I("bucketID", 1), Raw("rfList", c.list)});
        EXPECT_EQ(ops_.calls, std::vector<std::string>{"StartLegacyRestore 1 " + std::to_string(c.entries)});
    }
    // Guards the access to entry 0 below.
    ASSERT_EQ(ops_.lastRestore->Count(), 1);
    EXPECT_STREQ(ops_.lastRestore->GetAt(0)->remoteName, "");
    // The row names no folder index, yet gets "/d/", the string at index 0.
    EXPECT_STREQ(ops_.lastRestore->GetAt(0)->localDir, "/d/");
}

// The rows are "f" elements without isDir, while the method list uses "file" with it; both are
// counted as rows. The recorded 1000000 shows that nothing was cut off on the way.
TEST_F(ManagerMethodTableTest, ACleanupListOfAMillionRowsReachesTheOperationWhole) {
    std::string list = "<deletedFileList bucketId='5' backupJobId='6'>";
    for (int i = 0; i < 1000000; ++i) list += "<f path='" + std::to_string(i) + "'/>";
    list += "</deletedFileList>";
    Send("mgr.StartBackupCleanup", {S("list", list)});
    EXPECT_EQ(ops_.calls, std::vector<std::string>{"StartBackupCleanup 5 6 1000000"});
}

// The value is normally a string marked "_i8:", but a plain int is taken as well. A boolean in the
// same place is refused, as the bad parameter cases show.
TEST_F(ManagerMethodTableTest, ASnapshotTimeSentAsAPlainIntIsTaken) {
    Send("mgr.GetSnapshotDirectoryListing", {I("bucketID", 0), S("path", "/"), I("snapshotTime", 7)});
    EXPECT_EQ(ops_.calls, std::vector<std::string>{"GetSnapshotDirectoryListing 0 / 7"});
}

TEST_F(ManagerMethodTableTest, TheCleanupFaultCarriesTheParsersText) {
    KXMLDoc parser;
    // Parsing the same text directly gives the expected message, so the test does not depend on
    // the parser's wording. The parse has to fail first, or there would be no error text to
    // compare.
    ASSERT_NE(parser.ParseDocument("<deletedFileList>", false), 1);
    EXPECT_EQ(Refused("mgr.StartBackupCleanup", {S("list", "<deletedFileList>")}).message,
              parser.GetErrorString().GetString());
}

// A bucketName under "Other" is not picked up, so the second disk arrives with an empty name. A
// job text without its element gives the default job name, "My Backup". The three calls are
// compared together, so the record is not cleared between them.
TEST_F(ManagerMethodTableTest, DiskAndJobTextsWorkUnderAnyRootAndWithoutTheirElementGiveDefaults) {
    Send("mgr.AddBucket", {S("configuration", "<a><BucketConfig><bucketName>x</bucketName></BucketConfig></a>")});
    Send("mgr.AddBucket", {S("configuration", "<a><Other><bucketName>x</bucketName></Other></a>")});
    Send("mgr.AddBackupJob", {I("bucketID", 2), S("configuration", "<zz/>")});
    EXPECT_EQ(ops_.calls, (std::vector<std::string>{"AddBucket x", "AddBucket ", "AddBackupJob 2 My Backup"}));
}

TEST_F(ManagerMethodTableTest, AddBucketGivesFreshIdsWhileThePasswordCheckKeepsThem) {
    // The same text, with bucket id 77 and job id 88, goes to both methods so that their treatment
    // of ids can be compared.
    const std::string text =
        "<r><BucketConfig><bucketID>77</bucketID><backupJobs><BackupJobConfig><backupJobID>88</backupJobID>"
        "</BackupJobConfig></backupJobs></BucketConfig></r>";
    Send("mgr.AddBucket", {S("configuration", text)});
    ASSERT_TRUE(ops_.lastBucket);
    // The job has to be there before its id can be read.
    ASSERT_EQ(ops_.lastBucket->backupJobs.Count(), 1);
    EXPECT_NE(ops_.lastBucket->backupJobs.GetFirst()->backupJobID.value, 88);
    Send("mgr.CheckBucketPassword", {S("configuration", text), S("password", "p")});
    // The two blanks stand around an empty disk name, since the text holds none. The bucket id 77
    // arrives unchanged.
    EXPECT_EQ(ops_.calls.back(), "CheckBucketPassword  77 p");
}

// Feeds the text returned by CreateBucket into AddBucket as it is, the way a client passes it on.
// The access key has to survive the trip along with the name.
TEST_F(ManagerMethodTableTest, TheTextOfCreateBucketIsAcceptedByAddBucket) {
    const std::vector<Result> created =
        Results(Send("mgr.CreateBucket", {I("bucketType", 2), I("accountType", 1), S("name", "made"), I("location", 0),
                                          S("accessKey", "ak")}));
    ASSERT_EQ(created.size(), 1u);
    // CreateBucket has been recorded too and would break the exact comparison below.
    ops_.calls.clear();
    Send("mgr.AddBucket", {S("configuration", created[0].text)});
    EXPECT_EQ(ops_.calls, std::vector<std::string>{"AddBucket made"});
    EXPECT_EQ(ops_.lastBucket->accessKey.value, "ak");
}

// Parameters left out arrive as null pointers, recorded as "(null)" and "(none)", and not as empty
// texts or an empty list. The operation can therefore tell "not given" from "empty".
TEST_F(ManagerMethodTableTest, ChangeBucketPasswordWithoutTheOptionalParametersPassesNulls) {
    Send("mgr.ChangeBucketPassword", {I("bucketID", 3), B("encryptFilenames", false)});
    EXPECT_EQ(ops_.calls, std::vector<std::string>{"ChangeBucketPassword 3 (null) (null) 0 (none)"});
}

// With no records only the frame element is left, which is still a complete text for a parser.
// With two, the records follow each other inside the frame with nothing between them.
TEST_F(ManagerMethodTableTest, ListTextsFrameTheirRecords) {
    ops_.listSize = 0;
    EXPECT_EQ(Results(Send("mgr.GetBucketList", {}))[0].text, "<bucketList></bucketList>");
    EXPECT_EQ(Results(Send("mgr.GetBackupVaultList", {I("bucketID", 1)}))[0].text,
              "<backupVaultList></backupVaultList>");
    EXPECT_EQ(Results(Send("mgr.GetBackupList", {I("bucketID", 1), S("backupGUID", "g")}))[0].text,
              "<backupList></backupList>");
    ops_.listSize = 2;
    CStr one;
    // The expected record is what a default BackupInfo writes, matching the records that the fake
    // returns.
    BackupInfo().SaveToXML(one);
    EXPECT_EQ(Results(Send("mgr.GetBackupList", {I("bucketID", 1), S("backupGUID", "g")}))[0].text,
              std::string("<backupList>") + one.GetString() + one.GetString() + "</backupList>");
}

TEST_F(ManagerMethodTableTest, ResultsCarryTheOperationsValues) {
    std::vector<Result> r =
        Results(Send("mgr.GetBackupDirectorySize", {I("bucketID", 3), S("backupGUID", "g"), I("backupID", 8),
                                                    S("path", "/p"), B("includeSubdirs", true)}));
    EXPECT_EQ(r[0].text, "12");
    // The total is above the 32-bit range, so it travels as a marked string, while the file count
    // of 12 is a plain int.
    EXPECT_EQ(r[1].text, "_i8:5000000000");
    r = Results(Send("mgr.GetNextBackupJobInfo", {}));
    EXPECT_EQ(r[0].text, "1700000000");
    EXPECT_EQ(r[1].text, "Nightly");
    // Read this flag with care: "return" is 0 when a next job was found and 1 when there is none,
    // in which case time and name are 0 and empty.
    EXPECT_EQ(r[2].text, "0");
    ops_.noNextJob = true;
    r = Results(Send("mgr.GetNextBackupJobInfo", {}));
    EXPECT_EQ(r[0].text, "0");
    EXPECT_EQ(r[1].text, "");
    EXPECT_EQ(r[2].text, "1");
    r = Results(Send("mgr.IsOnline", {B("useCache", true)}));
    // An online check that raised nothing still sends lastException, as an empty text.
    EXPECT_EQ(r[1].text, "");
    r = Results(Send("mgr.CopyLastOnlineException", {}));
    EXPECT_NE(r[0].text.find("offline"), std::string::npos);
    r = Results(Send("mgr.GetLastBackupLogEntry", {I("lastModifiedTime", 100)}));
    // The time goes in as 100 and comes back as the 101 set by the operation, so the parameter
    // serves as input and as result.
    EXPECT_EQ(r[0].text, "101");
}

// A configuration holding every kind of secret.
std::unique_ptr<GlobalConfig> ConfigWithSecrets() {
    // Each secret is a different text with its own number from 1 to 7, so a failed check shows
    // which one leaked, got lost or was swapped.
    auto config = std::make_unique<GlobalConfig>();
    config->loginAccount.userName.value = "bob";
    config->loginAccount.password.value = "login-pass-1";
    config->loginTicket.value = "ticket-2";
    config->proxyServer.password.value = "proxy-pass-3";
    // This account, and the disk and job below, are handed over to the configuration's lists and
    // are not deleted here.
    auto* account = new ConfigAmazonAccount;
    account->accessKey.value = "AKIA";
    account->secretKey.value = "amazon-secret-4";
    config->amazonAccounts.PutRear(account);
    auto* disk = new BucketConfig;
    disk->bucketName.value = "disk";
    disk->encryptionKey.value = "disk-key-5";
    disk->decryptionKeys.strings.Append("old-key-6");
    auto* job = new BackupJobConfig;
    // Brings in the share password, the most deeply nested secret: it belongs to a job inside a
    // disk.
    job->AddOrUpdateNetworkShare("//srv/share", "u", "share-pass-7");
    disk->AddBackupJobConfig(job);
    config->AddBucketConfig(disk);
    return config;
}

// The order has to match the list returned by SecretsOf, because the two are compared as whole
// vectors.
const std::vector<std::string> kSecrets = {"login-pass-1", "ticket-2",  "proxy-pass-3", "amazon-secret-4",
                                           "disk-key-5",   "old-key-6", "share-pass-7"};

// Collects the seven secrets in the order of kSecrets. A disk, job, share or account that is not
// there gives an empty text, so a lost object shows as a difference and not as a null access.
std::vector<std::string> SecretsOf(GlobalConfig& c) {
    BucketConfig* disk = c.buckets.GetFirst();
    BackupJobConfig* job = disk ? disk->backupJobs.GetFirst() : nullptr;
    NetworkShareConfig* share = job ? job->networkShares.GetFirst() : nullptr;
    return {c.loginAccount.password.value.GetString(),
            c.loginTicket.value.GetString(),
            c.proxyServer.password.value.GetString(),
            c.amazonAccounts.GetFirst() ? c.amazonAccounts.GetFirst()->secretKey.value.GetString() : "",
            disk ? disk->encryptionKey.value.GetString() : "",
            disk && disk->decryptionKeys.strings.Count() ? disk->decryptionKeys.strings.GetAt(0)->GetString() : "",
            share ? share->password.value.GetString() : ""};
}

TEST_F(ManagerMethodTableTest, TheActiveConfigurationShowsNoSecretAndComesBackWithEverySecretKept) {
    ops_.active = ConfigWithSecrets();
    // Copied now, because this key is generated and not one of the known texts. It is treated more
    // strictly than the others: the response may not even contain the name of its element.
    const CStr key = ops_.active->configEncryptionKey.value;
    // Has to exist before the first request, so that the check at the end covers the whole round
    // trip.
    SecretWatch watch;
    const std::string text = Results(Send("mgr.GetActiveConfiguration", {}))[0].text;
    for (const std::string& secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find(key.GetString()), std::string::npos);
    EXPECT_EQ(text.find("configEncryptionKey"), std::string::npos);
    EXPECT_NE(text.find(ManagerSecrets::Placeholder), std::string::npos);
    // Values that are not secret still have to be readable; a response stripped of everything
    // would pass the checks above.
    EXPECT_NE(text.find("bob"), std::string::npos);

    // The text goes back unchanged, with the placeholder where each secret was. The values are
    // filled in again from the active configuration, so the operation receives all seven
    // originals.
    Send("mgr.Reconfigure", {S("configuration", text)});
    ASSERT_TRUE(ops_.lastConfig);
    EXPECT_EQ(SecretsOf(*ops_.lastConfig), kSecrets);
    // SetConfig is checked separately because it is a method of its own and has to fill in the
    // secrets as well.
    Send("mgr.SetConfig", {S("configuration", text)});
    EXPECT_EQ(SecretsOf(*ops_.lastConfig), kSecrets);
    // The constant list is copied so that the generated key can be watched along with the seven
    // secrets.
    std::vector<std::string> watched = kSecrets;
    watched.push_back(key.GetString());
    watch.ExpectNone(watched);
}

// Changes one hidden value and leaves the other placeholders alone, as a user does who edits a
// single field. The new ticket has to win, while the login password still comes from the active
// configuration.
TEST_F(ManagerMethodTableTest, ASecretSentInPlainReplacesTheActiveOne) {
    ops_.active = ConfigWithSecrets();
    std::string text = Results(Send("mgr.GetActiveConfiguration", {}))[0].text;
    const std::string ticket = "<loginTicket>" + std::string(ManagerSecrets::Placeholder) + "</loginTicket>";
    const size_t at = text.find(ticket);
    // Without this stop, replace would throw on a position that was not found.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, ticket.size(), "<loginTicket>fresh</loginTicket>");
    Send("mgr.SetConfig", {S("configuration", text)});
    EXPECT_EQ(ops_.lastConfig->loginTicket.value, "fresh");
    EXPECT_EQ(ops_.lastConfig->loginAccount.password.value, "login-pass-1");
}

TEST_F(ManagerMethodTableTest, AHiddenValueWithoutItsOriginalIsRefused) {
    ops_.active = ConfigWithSecrets();
    const std::string text = Results(Send("mgr.GetActiveConfiguration", {}))[0].text;
    // The text still holds the disk with its hidden key, but the active configuration no longer
    // has that disk, so there is nothing to fill in. The call is refused, because going on would
    // store the placeholder as the key.
    ops_.active->buckets.Clear(true);  // the disk went away meanwhile
    ops_.calls.clear();
    const CaughtKDException failure = Refused("mgr.Reconfigure", {S("configuration", text)});
    EXPECT_EQ(failure.code, xInvalidSettingsData);
    // The message names the element concerned, so the user can see which secret has to be entered
    // again.
    EXPECT_NE(failure.message.find("BucketConfig/encryptionKey"), std::string::npos) << failure.message;
    // The one recorded call is the lookup of the active settings made to fill in the hidden
    // values. Reconfigure itself is not recorded, so nothing was applied.
    EXPECT_EQ(ops_.calls, std::vector<std::string>{"GetActiveConfiguration"});
}

TEST_F(ManagerMethodTableTest, HostileSettingsTextsFailClearlyAndApplyNothing) {
    // Ten thousand nested elements, which would strain a parser or loader that recurses once per
    // level.
    std::string deep = "<configuration>";
    for (int i = 0; i < 10000; ++i) deep += "<a>";
    for (int i = 0; i < 10000; ++i) deep += "</a>";
    deep += "</configuration>";
    // Each entity stands for ten of the one before. With 12 characters in a0, expanding a9 would
    // give 12 times ten to the ninth, or 12 billion characters, from a text of well under a
    // thousand.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY a0 \"lollollollol\">";
    for (int i = 1; i < 10; ++i)
        laughs += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
            // Builds the ten references in place: for i = 1 the value of a1 is "&a0;" ten times
            // over.
            std::string s;
            for (int j = 0; j < 10; ++j) s += "&a" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    laughs += "]><configuration><GlobalConfig><computerName>&a9;</computerName></GlobalConfig></configuration>";
    std::string huge = "<configuration><GlobalConfig><computerName>";
    // One character more than 64 MiB, 67108865 in all, so the content alone exceeds that size
    // whatever the tags around it add.
    huge += std::string((64u << 20) + 1, 'x');
    huge += "</computerName></GlobalConfig></configuration>";
    for (const std::string* text : {&deep, &laughs}) {
        ops_.calls.clear();
        const CaughtKDException failure = Refused("mgr.SetConfig", {S("configuration", *text)});
        // The message is cut to 200 characters so that a failure does not flood the output with
        // the text that was sent.
        EXPECT_EQ(failure.code, xCorruptedSettingsData) << failure.message.substr(0, 200);
        EXPECT_TRUE(ops_.calls.empty());
    }
    // A call that large never reaches the table (the dispatcher's size limit);
    // the text alone fails in the loader.
    EXPECT_EQ(ThrownBy([&] { mgrconvert::GlobalConfigFromText(ops_, huge.c_str()); }).code, xCorruptedSettingsData);
    // The record was last cleared in the loop, so this also shows that converting the oversized
    // text called no operation.
    EXPECT_TRUE(ops_.calls.empty());
}

}  // namespace
