// The "backupsel." and "bjo." methods through the dispatcher: the event
// protocol of "backupsel.Think", the object lifecycle, parameters as the
// front end spells them, and what travels back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupJobOracle.h"
#include "backup/BackupSelectionController.h"
#include "backup/KFoundBackupFileList.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KelvorPortEnvironment.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/KDTestThreads.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/xmlrpc/XmlRpcTestSupport.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRStruct.h"

namespace {

// One call: a method with its named parameters, written as the front end writes it.
class Call {
public:
    Call(const char* method, int handle) : call_(method) { call_.AddParam("objectHandle", handle); }
    Call& Strings(const char* name, const std::vector<std::string>& values) {
        KelvorStringArray strings;
        for (const std::string& value : values) strings.Append(value.c_str());
        const KXRValue array(strings);
        return call_.AddParam(name, &array), *this;
    }
    Call& Int(const char* name, int value) { return call_.AddParam(name, value), *this; }
    Call& Bool(const char* name, bool value) { return call_.AddParam(name, value), *this; }
    Call& Text(const char* name, const std::string& value) { return call_.AddParam(name, value.c_str()), *this; }
    std::string Done() {
        call_.EndParams();
        return call_.GetText().GetString();
    }

private:
    KXRMethodCall call_;
};

std::string JobXml(const std::string& shares = "") {
    return "<document><BackupJobConfig><jobName>Nightly</jobName>" + shares + "</BackupJobConfig></document>";
}

class SelectionMethodsTest : public ::testing::Test {
protected:
    SelectionMethodsTest() : environment_(Environment(temp_)), dispatcher_(KDFakeClock::AdvancingFrom(1700000000)) {}

    static KelvorPortEnvironment Environment(const KDTestTempDir& temp) {
        mkdir(temp.File("home").c_str(), 0755);
        mkdir(temp.File("home/carol").c_str(), 0755);
        std::ofstream(temp.File("passwd")) << "carol:x:1000:1000::" << temp.File("home/carol") << ":/bin/sh\n";
        KelvorPortEnvironment environment;
        environment.passwdPath = temp.File("passwd").c_str();
        environment.regularHomePrefix = temp.File("home/").c_str();
        return environment;
    }

    int NewController() {
        auto controller = std::make_unique<BackupSelectionController>();
        controller_ = controller.get();
        return dispatcher_.RegisterCallable(controller.release(), KXRDispatcher::Owned);
    }

    std::unique_ptr<KXRMethodResponse> Send(const std::string& text) {
        auto response = std::make_unique<KXRMethodResponse>();
        response->Deserialize(dispatcher_.HandleRequest(nullptr, text.c_str()));
        return response;
    }

    void InitController(int handle, const std::string& job = JobXml(), const std::string& mounts = "") {
        Send(Call("backupsel.Init", handle)
                 .Text("configuration", job)
                 .Text("systemUsername", "root")
                 .Text("mountPaths", mounts)
                 .Done());
    }

    // The raw text of "events" in a Think answer.
    std::string Think(int handle) {
        const std::string text =
            dispatcher_.HandleRequest(nullptr, Call("backupsel.Think", handle).Done().c_str()).GetString();
        const std::string open = "<param name=\"events\"><value>";
        const size_t start = text.find(open);
        const size_t end = text.rfind("</value></param>");
        if (start == std::string::npos || end == std::string::npos) return "<no events param>";
        return text.substr(start + open.size(), end - start - open.size());
    }

    void Drain(int handle) {
        while (!Think(handle).empty()) {
        }
    }

    int NodeOf(const std::string& path) {
        controller_->ExpandPath(path.c_str());
        int found = 0;
        std::function<void(const SelectionTreeNode*)> walk = [&](const SelectionTreeNode* node) {
            if (std::string(node->path) == path) found = node->id;
            for (const SelectionTreeNode* child : node->children.Walk()) walk(child);
        };
        walk(controller_->LocalView().Root());
        return found;
    }

    KDTestTempDir temp_;
    ScopedPortEnvironment environment_;
    KXRDispatcher dispatcher_;
    BackupSelectionController* controller_ = nullptr;  // owned by the dispatcher
};

TEST_F(SelectionMethodsTest, CallsBeforeInitFailAsConsistencyChecks) {
    const int handle = NewController();
    for (const std::string& text : {Call("backupsel.OnNodeChecked", handle).Int("nodeID", 1).Done(),
                                    Call("backupsel.CreateBackupJobConfig", handle).Done(),
                                    Call("backupsel.ExpandPath", handle).Text("path", "/").Done()}) {
        const CaughtKDException failure = ThrownBy([&] { Send(text); });
        EXPECT_EQ(failure.code, xAssertFailed);
        EXPECT_EQ(failure.message, "NULL != oracle");
    }
    const CaughtKDException unknown = ThrownBy([&] { Send(Call("backupsel.Frobnicate", handle).Done()); });
    EXPECT_EQ(unknown.code, xMethodNotFound);
    EXPECT_EQ(unknown.message, "Method backupsel.Frobnicate not found");
}

TEST_F(SelectionMethodsTest, ThinkOnAnEmptyQueueAnswersAnEmptyEventsValue) {
    const int handle = NewController();
    InitController(handle);
    EXPECT_EQ(Think(handle),
              "<event type=\"AddFolderTreeNode\"><struct>"
              "<member><name>placeholder</name><value><boolean>1</boolean></value></member>"
              "<member><name>parent</name><value><int>0</int></value></member>"
              "<member><name>name</name><value><string>All Folders</string></value></member>"
              "<member><name>nodeID</name><value><int>1</int></value></member>"
              "<member><name>checkState</name><value><int>0</int></value></member>"
              "<member><name>data</name><value><string></string></value></member>"
              "<member><name>folderType</name><value><int>0</int></value></member>"
              "<member><name>type</name><value><int>4</int></value></member>"
              "<member><name>path</name><value><string></string></value></member>"
              "</struct></event><event type=\"ExpandDefaultTreeNode\"></event>");
    EXPECT_EQ(Think(handle), "");
}

TEST_F(SelectionMethodsTest, ALargeFileListIsAnsweredAloneAndTheRestFollows) {
    const std::string big = temp_.File("big");
    mkdir(big.c_str(), 0755);
    for (int i = 0; i < 2000; ++i) {
        const std::string name = big + "/a-rather-long-file-name-to-fill-the-event-" + std::to_string(i) + ".dat";
        close(open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    const int handle = NewController();
    InitController(handle);
    const int node = NodeOf(big);
    ASSERT_NE(node, 0);
    Drain(handle);
    Send(Call("backupsel.OnSelectedNodeChanged", handle).Int("nodeID", node).Bool("resfreshFileList", true).Done());
    const std::string before = Think(handle);
    EXPECT_EQ(before.find("AddFiles"), std::string::npos);
    EXPECT_NE(before.find("ClearFileList"), std::string::npos);
    const std::string files = Think(handle);
    EXPECT_EQ(files.rfind("<event type=\"AddFiles\">", 0), 0u);
    EXPECT_GT(files.size(), 131072u);
    EXPECT_EQ(files.find("</event><event"), std::string::npos);
    EXPECT_EQ(Think(handle), "<event type=\"ClearTypesList\"></event>");
}

TEST_F(SelectionMethodsTest, ADeletedControllerHandleIsRefused) {
    const int handle = NewController();
    InitController(handle);
    Send(Call("backupsel.Delete", handle).Done());
    EXPECT_EQ(dispatcher_.GetCallableByHandle(handle), nullptr);
    EXPECT_EQ(ThrownBy([&] { Send(Call("backupsel.Think", handle).Done()); }).code, xBadObjectHandle);
}

TEST_F(SelectionMethodsTest, JobOracleMethods) {
    const int handle =
        dispatcher_.RegisterCallable(new BackupJobOracle(std::make_unique<BackupJobConfig>()), KXRDispatcher::Owned);
    auto counts = Send(Call("bjo.GetEnumerationCounts", handle).Done());
    EXPECT_EQ(counts->GetIntParam("count"), 0);
    EXPECT_EQ(counts->GetInt64Param("size"), 0);
    EXPECT_FALSE(Send(Call("bjo.BackupEnumerationActive", handle).Done())->GetBoolParam("return"));

    std::ofstream(temp_.File("one.txt")) << "12345";
    const std::string folder =
        "<r><BackupDirectoryConfig><directoryName>" + temp_.Path() + "</directoryName></BackupDirectoryConfig></r>";
    Send(Call("bjo.StartBackupEnumeration", handle).Text("configuration", folder).Bool("count", true).Done());
    ASSERT_TRUE(
        Eventually([&] { return !Send(Call("bjo.BackupEnumerationActive", handle).Done())->GetBoolParam("return"); }));
    counts = Send(Call("bjo.GetEnumerationCounts", handle).Done());
    EXPECT_EQ(counts->GetIntParam("count"), 2);  // one.txt and the user database
    EXPECT_GT(counts->GetInt64Param("size"), 5);

    EXPECT_EQ(ThrownBy([&] {
                  Send(Call("bjo.StartBackupEnumeration", handle)
                           .Text("configuration", "<r><unclosed")
                           .Bool("count", true)
                           .Done());
              }).code,
              xXMLParseFailed);
    EXPECT_EQ(Send(Call("bjo.GetEnumerationCounts", handle).Done())->GetIntParam("count"), 2);
    EXPECT_FALSE(Send(Call("bjo.NoSuchMethod", handle).Done())->IsFault());
    Send(Call("bjo.CancelBackupEnumeration", handle).Done());
    EXPECT_EQ(Send(Call("bjo.GetEnumerationCounts", handle).Done())->GetIntParam("count"), 0);
    Send(Call("bjo.Delete", handle).Done());
    EXPECT_EQ(ThrownBy([&] { Send(Call("bjo.GetEnumerationCounts", handle).Done()); }).code, xBadObjectHandle);
}

TEST_F(SelectionMethodsTest, EmptyMountPathsHideNothing) {
    for (const char* mounts : {"", "|||"}) {
        SCOPED_TRACE(mounts);
        const int handle = NewController();
        InitController(handle, JobXml(), mounts);
        EXPECT_NE(NodeOf(temp_.Path()), 0);
    }
}

TEST_F(SelectionMethodsTest, CommonFoldersOfKnownAndUnknownUsers) {
    const int handle = NewController();
    const std::string unknown =
        dispatcher_
            .HandleRequest(
                nullptr,
                Call("backupsel.GetPlatformCommonFoldersList", handle).Text("username", "nobody-known").Done().c_str())
            .GetString();
    EXPECT_NE(unknown.find("<param name=\"folders\"><value><array><data></data></array></value></param>"),
              std::string::npos)
        << unknown;
    auto known = Send(Call("backupsel.GetPlatformCommonFoldersList", handle).Text("username", "carol").Done());
    std::unique_ptr<KXRValue> folders = known->GetValueParam("folders");
    ASSERT_EQ(folders->GetArray()->Count(), 1);
    const KXRStruct* folder = folders->GetArray()->GetAt(0)->GetStruct();
    EXPECT_EQ(std::string(folder->LookupStringValue("displayName")), "Home Directory");
    EXPECT_EQ(std::string(folder->LookupStringValue("path")), temp_.File("home/carol"));
    EXPECT_EQ(folder->LookupIntValue("ftype"), 6);
}

TEST_F(SelectionMethodsTest, TheFileListRoundTripsAndAMalformedOneFails) {
    KFoundBackupFileList list;
    list.Append("a <&> b.txt", 5000000000, bfiIncluded);
    list.Append("c", 0, bfiWildcardExcluded);
    CStr text("<value>");
    list.SerializeTo(text);
    text += "</value>";
    ParsedXml xml(text);
    ASSERT_TRUE(xml.ok);
    KFoundBackupFileList back;
    back.DeserializeFrom(xml.Root());
    ASSERT_EQ(back.Count(), 2u);
    EXPECT_EQ(std::string(back.files[0].name), "a <&> b.txt");
    EXPECT_EQ(back.files[0].size, 5000000000);
    EXPECT_EQ(back.files[1].state, bfiWildcardExcluded);

    for (const char* bad :
         {"<value><struct></struct></value>", "<value><struct><member><name>files</name></member></struct></value>",
          "<value><struct><member><value><array><data/></array></value></member></struct></value>",
          "<value><struct><member><name>files</name><value><int>1</int></value></member></struct>"
          "</value>",
          "<value><struct><member><name>files</name><value><array><data><value><int>1</int>"
          "</value></data></array></value></member></struct></value>",
          "<value><struct><member><name>files</name><value><array><data><value><struct><member>"
          "<name>size</name></member></struct></value></data></array></value></member></struct>"
          "</value>"}) {
        ParsedXml broken(bad);
        ASSERT_TRUE(broken.ok) << bad;
        KFoundBackupFileList into;
        EXPECT_EQ(ThrownBy([&] { into.DeserializeFrom(broken.Root()); }).code, xXMLParseFailed) << bad;
    }
}

TEST_F(SelectionMethodsTest, TheEditedJobComesBackAsSettingsUnderDocument) {
    const int handle = NewController();
    InitController(handle);
    const CStr text = Send(Call("backupsel.CreateBackupJobConfig", handle).Done())->GetStringParam("configuration");
    KXMLDoc document;
    ASSERT_EQ(document.ParseDocument(text, false), 1) << text.GetString();
    EXPECT_EQ(std::string(document.GetRootElement()->name.GetString()), "document");
    std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(text, nullptr, 0));
    EXPECT_EQ(std::string(job->jobName.value), "Nightly");
}

TEST_F(SelectionMethodsTest, SettingsThatDoNotParseLeaveTheModelUnchanged) {
    const int handle = NewController();
    InitController(handle);
    Drain(handle);
    EXPECT_EQ(ThrownBy([&] { InitController(handle, "<document><BackupJobConfig>"); }).code, xXMLParseFailed);
    EXPECT_EQ(std::string(controller_->Oracle()->GetJob()->jobName.value), "Nightly");
    EXPECT_EQ(controller_->AllFoldersNode(), 1);
    EXPECT_EQ(Think(handle), "");
}

TEST_F(SelectionMethodsTest, NoEventHoldsAStoredPassword) {
    const std::string share = temp_.File("share");
    mkdir(share.c_str(), 0755);
    const int handle = NewController();
    InitController(handle, JobXml("<networkShares><value><NetworkShareConfig><uncPath>" + share +
                                  "</uncPath><username>svc</username><password>s3cret-pw</password>"
                                  "</NetworkShareConfig></value></networkShares>"));
    const int node = NodeOf(share);
    ASSERT_NE(node, 0);
    Drain(handle);
    Send(Call("backupsel.OnSelectedNodeChanged", handle).Int("nodeID", node).Bool("resfreshFileList", false).Done());
    const std::string events = Think(handle);
    EXPECT_NE(events.find("<event type=\"SetBackupOptionsNetworkShareLogin\">"), std::string::npos);
    EXPECT_NE(events.find("<string>svc</string>"), std::string::npos);
    EXPECT_EQ(events.find("s3cret-pw"), std::string::npos);

    Send(Call("backupsel.UpdateNetworkShare", handle)
             .Text("path", share)
             .Text("username", "svc2")
             .Text("password", "")
             .Done());
    const NetworkShareConfig* stored = controller_->Oracle()->GetNetworkShareByPath(share.c_str());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(stored->username.value), "svc2");
    EXPECT_EQ(std::string(stored->password.value), "s3cret-pw");
}

TEST_F(SelectionMethodsTest, AdvancedOptionsTravelBothWays) {
    const std::string folder = temp_.File("adv");
    mkdir(folder.c_str(), 0755);
    const int handle = NewController();
    InitController(handle,
                   "<document><BackupJobConfig><backupDirectories><value><BackupDirectoryConfig>"
                   "<directoryName>" +
                       folder +
                       "</directoryName></BackupDirectoryConfig></value>"
                       "</backupDirectories></BackupJobConfig></document>");
    const int node = NodeOf(folder);
    ASSERT_NE(node, 0);
    Send(Call("backupsel.OnBackupAdvancedOptionsChanged", handle)
             .Int("nodeID", node)
             .Text("path", "/remote/adv/")
             .Strings("folderWildcards", {"cache*", "tmp"})
             .Strings("fileWildcards", {"*.bak"})
             .Bool("backupUnchanged", true)
             .Done());
    auto options = Send(Call("backupsel.GetBackupAdvancedOptions", handle).Int("nodeID", node).Done());
    EXPECT_EQ(std::string(options->GetStringParam("path")), "/remote/adv/");
    KelvorStringArray folders;
    options->GetValueParam("folderWildcards")->GetCheckedCStrArray(&folders);
    ASSERT_EQ(folders.Count(), 2);
    EXPECT_EQ(std::string(*folders.GetAt(1)), "tmp");
    EXPECT_TRUE(options->GetBoolParam("backupUnchanged"));
    EXPECT_EQ(controller_->LocalView().GetNodeByID(node)->checkState, ncsCheckedCustom);

    auto none = Send(Call("backupsel.GetBackupAdvancedOptions", handle).Int("nodeID", 1).Done());
    EXPECT_EQ(std::string(none->GetStringParam("path")), "");
    EXPECT_FALSE(none->GetBoolParam("backupUnchanged"));
}

// A front end that makes 300 editors and oracles and deletes none: the oldest
// slots are reclaimed, and every count goes with its object.
TEST_F(SelectionMethodsTest, ReclaimedSlotsTakeTheirCountsWithThem) {
    const std::string folder =
        "<r><BackupDirectoryConfig><directoryName>" + temp_.Path() + "</directoryName></BackupDirectoryConfig></r>";
    {
        KXRDispatcher dispatcher(KDFakeClock::AdvancingFrom(1700000000));
        for (int i = 0; i < 300; ++i) {
            if (i % 2 == 0) {
                auto controller = std::make_unique<BackupSelectionController>();
                BackupSelectionController* made = controller.get();
                const int handle = dispatcher.RegisterCallable(controller.release(), KXRDispatcher::Owned);
                dispatcher.HandleRequest(nullptr, Call("backupsel.Init", handle)
                                                      .Text("configuration", JobXml())
                                                      .Text("systemUsername", "root")
                                                      .Text("mountPaths", "")
                                                      .Done()
                                                      .c_str());
                std::unique_ptr<BackupDirectoryConfig> setting(
                    BackupDirectoryConfig::CreateFromXML(folder.c_str(), nullptr, 0));
                made->Oracle()->StartBackupEnumeration(setting.get(), true);
                continue;
            }
            const int handle = dispatcher.RegisterCallable(new BackupJobOracle(std::make_unique<BackupJobConfig>()),
                                                           KXRDispatcher::Owned);
            dispatcher.HandleRequest(nullptr, Call("bjo.StartBackupEnumeration", handle)
                                                  .Text("configuration", folder)
                                                  .Bool("count", true)
                                                  .Done()
                                                  .c_str());
        }
        EXPECT_LE(ThreadsNamed("AsyncBackupEnumerator"), KXRDispatcher::SlotCount);
    }
    EXPECT_EQ(ThreadsNamed("AsyncBackupEnumerator"), 0);
}

}  // namespace
