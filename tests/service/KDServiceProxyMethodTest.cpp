// The service-level methods through the service's dispatcher: a table of
// method x before/after "Hello" x parameters, the greeting's checks, manager
// handles, "ClearConfig" and the objects of the ".Create" methods.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "configuration/BackupJobConfig.h"
#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "tests/support/service/ServiceProxyFixture.h"
#include "xmlrpc/KXRMethodCall.h"

namespace {

// Sends encoded calls to a service proxy and checks the codes, messages and handles in the
// answers. Each test calls Start before its first call, and greets with Hello where the methods it
// needs are closed until then. Managers derived from ScriptedManager enter through the factory
// given to Start, and script_ carries the counts of managers made, alive and shut down. A handle
// read from one answer goes back as the next call's objectHandle. The counter below is shared by
// the whole process, so tests compare it with a value taken earlier instead of zero.
std::atomic<int> liveObjects{0};

// What a ".Create" method hands out: answers only its ".Delete".
class DeletableObject : public KXRCallable {
public:
    // The count rises here and falls in the destructor, so it tells when an object is really
    // destroyed and not just when its handle stops working.
    explicit DeletableObject(std::string deleteMethod) : deleteMethod_(std::move(deleteMethod)) { ++liveObjects; }
    ~DeletableObject() override { --liveObjects; }
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse*) override {
        // Any other name leaves by this exception before the object is unregistered, so a wrong
        // call keeps it reachable.
        if (call->GetMethodName() != deleteMethod_.c_str()) KD_THROW_MSG(xMethodNotFound, "no");
        dispatcher->UnregisterCallable(this, false);
        // The object's own method is still running, so it must not be destroyed here. Queued in
        // pendingDeletions, it is gone by the time the caller has the answer, which the test of
        // created objects checks through liveObjects.
        dispatcher->pendingDeletions.Append(this);
    }

private:
    // The full method name with its prefix, such as "bjo.Delete".
    std::string deleteMethod_;
};

// The scripted manager with real objects behind "backupsel.Create" and "bjo.Create".
class TableManager : public ScriptedManager {
public:
    using ScriptedManager::ScriptedManager;
    // The object leaves in a unique_ptr, so this manager keeps no pointer to it and ending its
    // life is up to the receiver.
    std::unique_ptr<KXRCallable> CreateBackupSelectionController() override {
        return std::make_unique<DeletableObject>("backupsel.Delete");
    }
    std::unique_ptr<KXRCallable> CreateBackupJobOracle(std::unique_ptr<BackupJobConfig> job) override {
        // The job ends with this by-value parameter, so its name is copied out for the test to
        // compare.
        lastJobName = job->jobName.value.GetString();
        return std::make_unique<DeletableObject>("bjo.Delete");
    }
    // Static, because tests see the manager through the IKDManager interface and have no
    // TableManager to ask. The value stays from one test to the next and means something just
    // after a "bjo.Create".
    static inline std::string lastJobName;
};

// The lambda holds its own share of the script, so the script lives as long as the factory. Each
// run of the factory makes another manager on that same script, which lets one service replace its
// manager.
KelvorDiskManagerFactory TableFactory(std::shared_ptr<ManagerScript> script) {
    return [script](KelvorDiskManagerEvents*, KelvorDiskManagerDelegate*) -> std::unique_ptr<IKDManager> {
        return std::make_unique<TableManager>(script);
    };
}

// One row: the call, the code before any "Hello" and after one (0: success),
// and a result parameter a success must carry (or none).
struct MethodCase {
    // Becomes the last part of the test's name, so gtest needs it unique and made of letters and
    // digits.
    const char* label;
    const char* method;
    std::vector<RpcParam> params;
    // Code 113 refuses a method that needs the greeting. "Ping" and "Hello" do not need one, so
    // their rows give the same code in both states.
    int before;
    int after;
    // Looked for when the expected code is 0 and this is not null. "logger.Create", for example,
    // must carry "objectHandle" after the greeting, while before it the 113 is checked by its
    // message.
    const char* result;
};

// The name in here is compared with TableManager::lastJobName, so the two places have to change
// together.
const std::string kJob = "<r><BackupJobConfig><jobName>Nightly</jobName></BackupJobConfig></r>";

// Each failing greeting starts as a copy of the valid arguments with one thing changed, so its
// code has a single cause. The changes go by position: the name is at 0, the major version at 1
// and the minor version last.
std::vector<MethodCase> MethodCases() {
    const RpcParam lastTime = Int64Arg("lastLoggerModifiedTime", 0);
    std::vector<RpcParam> wrongName = HelloArgs();
    // This is the beginning of the service's own name, "Kelvor Disk Vantrel Edition". It must give
    // 121, so matching the first part is not enough.
    wrongName[0] = StringArg("name", "Kelvor Disk Vantrel");
    std::vector<RpcParam> wrongMajor = HelloArgs();
    wrongMajor[1] = IntArg("major", 2);
    std::vector<RpcParam> majorAsText = HelloArgs();
    // The value is right and the type is wrong, which gives 116, whereas a wrong number gives 121.
    majorAsText[1] = StringArg("major", "3");
    std::vector<RpcParam> noMinor = HelloArgs();
    // Removes the minor version. A missing parameter gives 10, the code that "SetDebugLevel" gives
    // without its level.
    noMinor.pop_back();
    return {
        {"Ping", "Ping", {}, 0, 0, "return"},
        {"Hello", "Hello", HelloArgs(), 0, 0, nullptr},
        {"HelloOlderMinor", "Hello", HelloArgs(109), 0, 0, nullptr},
        {"HelloNewerMinor", "Hello", HelloArgs(111), 0, 0, nullptr},
        {"HelloWrongProduct", "Hello", wrongName, 121, 121, nullptr},
        {"HelloWrongMajor", "Hello", wrongMajor, 121, 121, nullptr},
        {"HelloMajorAsText", "Hello", majorAsText, 116, 116, nullptr},
        {"HelloWithoutMinor", "Hello", noMinor, 10, 10, nullptr},
        {"ClearConfig", "ClearConfig", {}, 113, 0, nullptr},
        {"ManagerRetain", "ManagerRetain", {}, 113, 0, "objectHandle"},
        {"ManagerRelease", "ManagerRelease", {}, 113, 0, nullptr},
        {"GetEvents", "GetEvents", {}, 113, 0, "events"},
        {"GetEventsBogusHandle",
         "GetEvents",
         {IntArg("optionalManagerHandle", 0x12345600), lastTime},
         113,
         111,
         nullptr},
        {"GetEventsHandleFF", "GetEvents", {IntArg("optionalManagerHandle", 0xFF), lastTime}, 113, 111, nullptr},
        {"GetEventsHandleAsText", "GetEvents", {StringArg("optionalManagerHandle", "1"), lastTime}, 113, 116, nullptr},
        {"SetDebugLevel", "SetDebugLevel", {IntArg("level", 3)}, 113, 0, nullptr},
        {"SetDebugLevelMissing", "SetDebugLevel", {}, 113, 10, nullptr},
        {"SetDebugLevelAsText", "SetDebugLevel", {StringArg("level", "3")}, 113, 116, nullptr},
        {"GetLastConfigFileName", "GetLastConfigFileName", {}, 113, 0, "return"},
        {"LoggerCreate", "logger.Create", {}, 113, 0, "objectHandle"},
        {"BackupSelCreate", "backupsel.Create", {}, 113, 0, "objectHandle"},
        {"BjoCreate", "bjo.Create", {StringArg("configuration", kJob)}, 113, 0, "objectHandle"},
        {"BjoCreateMalformed", "bjo.Create", {StringArg("configuration", "<r><BackupJobConfig>")}, 113, 10, nullptr},
        {"BjoCreateMissing", "bjo.Create", {}, 113, 10, nullptr},
        {"BjoCreateAsInt", "bjo.Create", {IntArg("configuration", 1)}, 113, 116, nullptr},
        {"Unknown", "Frobnicate", {}, 113, 114, nullptr},
        {"ManagerMethodWithoutHandle", "mgr.GetPlatform", {}, 113, 114, nullptr},
        {"NamesCompareExactly", "ping", {}, 113, 114, nullptr},
    };
}

// The fixture already brings the ::testing::Test base, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class MethodTable : public ServiceProxyFixture, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(MethodTable, BeforeAndAfterHello) {
    const MethodCase& c = GetParam();
    for (const bool afterHello : {false, true}) {
        SCOPED_TRACE(afterHello ? "after Hello" : "before Hello");
        // Each pass gets a new service, because a greeting stays in force and a row such as
        // "ClearConfig" changes the manager.
        Start(TableFactory(script_));
        if (afterHello) Hello();
        const RpcAnswer answer = Call(c.method, c.params);
        const int expected = afterHello ? c.after : c.before;
        EXPECT_EQ(answer.code, expected) << answer.message;
        // A row without a result name is judged by its code alone.
        if (expected == 0 && c.result) {
            EXPECT_TRUE(answer.Has(c.result));
        }
        // Unknown names get this code too: "Frobnicate" gives 113 before the greeting and 114
        // after it, so the greeting is checked before the name is looked up.
        if (expected == 113) {
            EXPECT_EQ(answer.message, std::string("Method call received but hello must come first: ") + c.method);
        }
        // The message repeats the name as it was sent, so "ping" is reported in lower case and is
        // not taken for "Ping".
        if (expected == 114) {
            EXPECT_EQ(answer.message, std::string("Method ") + c.method + " not recognized.");
        }
        // Ends this pass's service here, so that two never exist side by side when the next pass
        // calls Start.
        service_.reset();
    }
}

// The label completes the name, as in Methods/MethodTable.BeforeAndAfterHello/Ping.
INSTANTIATE_TEST_SUITE_P(Methods, MethodTable, ::testing::ValuesIn(MethodCases()),
                         [](const auto& info) { return std::string(info.param.label); });

class ServiceMethods : public ServiceProxyFixture {};

TEST_F(ServiceMethods, PingAnswersPong) {
    Start();
    EXPECT_EQ(Call("Ping").String("return"), "pong");
}

TEST_F(ServiceMethods, HelloMismatchMessagesNameBothSides) {
    Start();
    std::vector<RpcParam> args = HelloArgs();
    args[0] = StringArg("name", "Other Edition");
    EXPECT_EQ(Call("Hello", args).message,
              "Frontend/service product mismatch: Frontend: Other Edition; Service: Kelvor Disk Vantrel Edition");
    // Built anew so that the name is right again and the major version is the one mismatch left.
    args = HelloArgs();
    args[1] = IntArg("major", 4);
    EXPECT_EQ(Call("Hello", args).message, "Frontend/service protocol version mismatch: Frontend: 4; Service: 3");
    // A failed greeting opens nothing.
    EXPECT_EQ(Call("ManagerRetain").code, 113);
    EXPECT_FALSE(Proxy()->HelloReceived());
}

TEST_F(ServiceMethods, OneHelloOpensTheMethodsForEveryLaterCaller) {
    Start();
    Hello();
    EXPECT_TRUE(Proxy()->HelloReceived());
    EXPECT_EQ(Call("ManagerRetain").code, 0);
    // A later failing greeting does not close them again.
    std::vector<RpcParam> args = HelloArgs();
    args[1] = IntArg("major", 9);
    EXPECT_EQ(Call("Hello", args).code, 121);
    // Uses a method that needs the greeting as the proof, and gives back the retain made above.
    EXPECT_EQ(Call("ManagerRelease").code, 0);
}

TEST_F(ServiceMethods, ManagerRetainGivesANewHandleAndTheOldOneStops) {
    Start();
    Hello();
    const int initial = Proxy()->GetManagerHandle();
    const int first = Call("ManagerRetain").Int("objectHandle");
    const int second = Call("ManagerRetain").Int("objectHandle");
    EXPECT_NE(first, initial);
    EXPECT_NE(second, first);
    EXPECT_EQ(Proxy()->RetainCount(), 2);
    // The two codes tell who refused. 111 means the handle leads to no object, and 114 means an
    // object was found that does not know the method.
    EXPECT_EQ(Call("mgr.GetPlatform", {IntArg("objectHandle", first)}).code, 111);
    EXPECT_EQ(Call("mgr.GetPlatform", {IntArg("objectHandle", second)}).code, 114);  // reached the manager
    // A release takes back one retain, so the count goes from 2 to 1.
    EXPECT_EQ(Call("ManagerRelease").code, 0);
    EXPECT_EQ(Proxy()->RetainCount(), 1);
}

TEST_F(ServiceMethods, ManagerStaysReachableWhenCreatedObjectsFillEverySlot) {
    Start(TableFactory(script_));
    Hello();
    // Creates ten objects more than SlotCount, so creation has to go on succeeding after the slots
    // are used up. The manager must not be the one that gives way to the newcomers.
    for (int i = 0; i < KXRDispatcher::SlotCount + 10; ++i) ASSERT_EQ(Call("backupsel.Create").code, 0);
    EXPECT_NE(Proxy()->GetManager(), nullptr);
    const int handle = Call("ManagerRetain").Int("objectHandle");
    EXPECT_EQ(Call("mgr.GetPlatform", {IntArg("objectHandle", handle)}).code, 114);
}

TEST_F(ServiceMethods, ClearConfigReplacesTheManagerUnderANewHandle) {
    Start();
    Hello();
    const int before = Call("ManagerRetain").Int("objectHandle");
    // Kept for comparing addresses. It must not be dereferenced after "ClearConfig", which ends
    // this manager.
    IKDManager* old = Proxy()->GetManager();
    ASSERT_EQ(Call("ClearConfig").code, 0);
    // The counts cover the whole test: Start made the first manager and "ClearConfig" the second.
    // The first was shut down once and destroyed, so one is alive.
    EXPECT_EQ(script_->created, 2);
    EXPECT_EQ(script_->alive, 1);
    EXPECT_EQ(script_->shutdowns, 1);
    EXPECT_NE(Proxy()->GetManager(), nullptr);
    EXPECT_NE(Proxy()->GetManager(), old);
    EXPECT_EQ(Call("mgr.GetPlatform", {IntArg("objectHandle", before)}).code, 111);
    // The inner retain runs first, as its result is an argument, so the outer call uses the newest
    // handle and reaches the new manager.
    EXPECT_EQ(Call("mgr.GetPlatform", {IntArg("objectHandle", Call("ManagerRetain").Int("objectHandle"))}).code, 114);
}

TEST_F(ServiceMethods, SetDebugLevelSetsTheLevel) {
    Start();
    Hello();
    // The level is global to the process, so the old value is put back for the tests that follow.
    const int saved = kelvorDebugLevel.load();
    ASSERT_EQ(Call("SetDebugLevel", {IntArg("level", 1)}).code, 0);
    EXPECT_EQ(kelvorDebugLevel.load(), 1);
    kelvorDebugLevel = saved;
}

TEST_F(ServiceMethods, CreatedObjectsBelongToTheDispatcherAndAnswerTheirDelete) {
    Start(TableFactory(script_));
    Hello();
    // The baseline for the counts below: two creations give live + 2, and the two deletions bring
    // it back to live.
    const int live = liveObjects.load();
    const int selection = Call("backupsel.Create").Int("objectHandle");
    const int oracle = Call("bjo.Create", {StringArg("configuration", kJob)}).Int("objectHandle");
    EXPECT_EQ(TableManager::lastJobName, "Nightly");
    EXPECT_EQ(liveObjects.load(), live + 2);
    EXPECT_EQ(Call("backupsel.Delete", {IntArg("objectHandle", selection)}).code, 0);
    EXPECT_EQ(Call("bjo.Delete", {IntArg("objectHandle", oracle)}).code, 0);
    EXPECT_EQ(liveObjects.load(), live);
    // A second delete fails on the handle with 111, which shows that the first one unregistered
    // the object.
    EXPECT_EQ(Call("bjo.Delete", {IntArg("objectHandle", oracle)}).code, 111);
    // Objects never deleted by the front end go with the dispatcher.
    Call("backupsel.Create");
    EXPECT_EQ(liveObjects.load(), live + 1);
    service_.reset();
    EXPECT_EQ(liveObjects.load(), live);
}

TEST_F(ServiceMethods, LoggerCreateRegistersALoggerReachableByHandle) {
    Start();
    Hello();
    const int handle = Call("logger.Create").Int("objectHandle");
    EXPECT_EQ(Call("logger.Delete", {IntArg("objectHandle", handle)}).code, 0);
    // The first delete ended the handle, so the same call now finds no object.
    EXPECT_EQ(Call("logger.Delete", {IntArg("objectHandle", handle)}).code, 111);
}

// A manager whose settings demand the front end's password.
class SecuredManager : public ScriptedManager {
public:
    using ScriptedManager::ScriptedManager;
    bool IsConfigured() override { return true; }
    // Builds a new configuration on each call and gives it to the caller, so repeated greetings
    // are checked against the same password.
    std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
        auto config = std::make_unique<GlobalConfig>();
        // The flag is one part of a combined value, so it has to be tested as a bit and not by
        // comparing the whole field.
        config->securityFlags.value = KDServiceProxy::PasswordSecurityFlag | 0x1;
        config->loginAccount.password.value = "s3cret";
        return config;
    }
};

TEST_F(ServiceMethods, HelloChecksThePasswordWhenTheSettingsDemandIt) {
    Start([this](KelvorDiskManagerEvents*, KelvorDiskManagerDelegate*) -> std::unique_ptr<IKDManager> {
        return std::make_unique<SecuredManager>(script_);
    });
    std::vector<RpcParam> args = HelloArgs();
    // The arguments are valid apart from the absent password, so 76 comes from the password check.
    RpcAnswer missing = Call("Hello", args);
    EXPECT_EQ(missing.code, 76);
    EXPECT_EQ(missing.message, "Password required to connect monitor");
    // Adds the parameter for the first time; the later attempts replace it through back(). One
    // character short and one too many must both fail, so the whole password counts.
    args.push_back(StringArg("password", "s3cre"));
    EXPECT_EQ(Call("Hello", args).code, 76);
    args.back() = StringArg("password", "s3cret!");
    EXPECT_EQ(Call("Hello", args).code, 76);
    // Checked before the right password is sent, as the success would hide a greeting that had
    // wrongly been accepted.
    EXPECT_FALSE(Proxy()->HelloReceived());
    args.back() = StringArg("password", "s3cret");
    EXPECT_EQ(Call("Hello", args).code, 0);
    EXPECT_TRUE(Proxy()->HelloReceived());
}

TEST_F(ServiceMethods, PasswordIsNotAskedOfAnUnconfiguredManager) {
    Start();
    // The same arguments without a password gave 76 with SecuredManager.
    EXPECT_EQ(Call("Hello", HelloArgs()).code, 0);
}

// Debug output reaches the proxy's queue, as the service's hook receivers route it.
class ToProxy : public KEventHooks {
public:
    // The pointer is not owned, so the hooks have to be taken out before the proxy ends.
    explicit ToProxy(KDServiceProxy* proxy) : proxy_(proxy) {}
    void OnDebugPrint(const char* line) override { proxy_->OnDebugPrint(line); }
    void OnException(ExceptionType type, const KDException& e, const char* text) override {
        proxy_->OnException(type, e, text);
    }
    void OnClearException(int activityId) override { proxy_->OnClearException(activityId); }

private:
    KDServiceProxy* proxy_;
};

TEST_F(ServiceMethods, MinorMismatchIsReportedAboveLevelTwoAndTheCallSucceeds) {
    Start();
    const int saved = kelvorDebugLevel.load();
    // Keeps the earlier hooks so that they can be put back below.
    auto previous = SetEventHooks(std::make_shared<ToProxy>(Proxy()));
    kelvorDebugLevel = 3;
    // The code is stored and asserted after the level and hooks are restored, because a failing
    // ASSERT leaves the test at once.
    const int code = Call("Hello", HelloArgs(111)).code;
    kelvorDebugLevel = 2;
    EXPECT_EQ(Call("Hello", HelloArgs(109)).code, 0);  // not reported at level 2
    kelvorDebugLevel = saved;
    // From here on debug output no longer goes to this proxy, and "GetEvents" reads what the two
    // greetings left in its queue.
    SetEventHooks(previous);
    ASSERT_EQ(code, 0);
    const std::string events = Call("GetEvents").Raw("events");
    EXPECT_NE(events.find("Frontend software is a newer version than running service"), std::string::npos);
    EXPECT_NE(events.find("Your frontend software version does not match"), std::string::npos);
    // The greeting with 109 would be the source of this text, so its absence shows that nothing
    // was queued at level 2.
    EXPECT_EQ(events.find("older version"), std::string::npos);
}

TEST_F(ServiceMethods, WithoutAManagerTheManagerMethodsFailCleanly) {
    Start();
    Hello();
    // Removed after the greeting, so the calls below are answered for the absent manager and not
    // refused with 113.
    service_->SetManager(nullptr);
    EXPECT_EQ(Proxy()->GetManagerHandle(), -1);
    // The answer carries the same -1 that the proxy gives for having no manager.
    EXPECT_EQ(Call("ManagerRetain").Int("objectHandle"), -1);
    EXPECT_EQ(Call("backupsel.Create").code, 75);
    EXPECT_EQ(Call("Ping").code, 0);
}

// Send passes the text on as it stands, where Call would encode a correct request. An unclosed
// root, a missing method name and plain text all give 10, and none of them needs a greeting to get
// that far.
TEST_F(ServiceMethods, MalformedRequestsFailWithParseErrors) {
    Start();
    EXPECT_EQ(Send("<methodCall><methodName>Ping</methodName>").code, 10);
    EXPECT_EQ(Send("<methodCall><params/></methodCall>").code, 10);
    EXPECT_EQ(Send("not xml at all").code, 10);
}

}  // namespace
