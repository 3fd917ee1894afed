// The proxy as the manager's event sink and the "GetEvents" poll with its
// monitor data: every event's element, encoding, the unique "mapDrive", the
// poll limit, and the data of unconfigured and configured managers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "configuration/BucketConfig.h"
#include "foundation/KCharset.h"
#include "tests/support/service/ServiceProxyFixture.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRValue.h"
#include "xmlrpc/KXRValueArray.h"

namespace {

// Raises events directly on the proxy and reads them back with "GetEvents" calls, so a check
// covers encoding, queueing and delivery together. The later tests put in a scripted manager, pass
// its handle with the poll and walk the returned "data" struct. Start() has to run before Hello(),
// and both before a poll. A poll removes the events it returns, so a test that needs them twice
// keeps the string. This helper wraps data as it stands, so callers pass text that is already
// encoded.
std::string Element(const std::string& type, const std::string& data) {
    return "<event type=\"" + type + "\">" + data + "</event>";
}

// Starts the service in SetUp, so the tests can use Proxy() from their first line.
class EventSink : public ServiceProxyFixture {
protected:
    void SetUp() override {
        Start();
        Hello();
    }
    // Sends no manager handle, so the answer holds events alone. The raw text is taken because the
    // tests compare the encoded form.
    std::string Poll() { return Call("GetEvents").Raw("events"); }
};

// A list part that records its own deletion.
class Part : public BackupFileListPart {
public:
    // The counter goes up here and down in the destructor, so zero means that no part is left. It
    // is held by reference and must outlive the parts.
    Part(std::string xml, std::atomic<int>& alive) : xml_(std::move(xml)), alive_(alive) { ++alive_; }
    ~Part() override { --alive_; }
    void SaveToXML(CStr& out) const override { out += xml_.c_str(); }

private:
    std::string xml_;
    std::atomic<int>& alive_;
};

// One row of the table test: how to raise the event, and the exact element that one poll must then
// return.
struct EventCase {
    const char* label;
    std::function<void(KDServiceProxy*)> raise;
    std::string element;
};

TEST_F(EventSink, EachEventBecomesItsElement) {
    // Holds all five characters that XML reserves, so an event that skips the encoding of even one
    // of them fails.
    const std::string hostile = "/mnt/a\"b<c>&'d";
    const std::string encoded = "/mnt/a&quot;b&lt;c&gt;&amp;&apos;d";
    // Enum values and flags travel as numbers: fseFile as 2, fsoMoved as 3, true as 1. The line
    // feed in the debug text becomes a character reference. The lambdas capture the path by
    // reference, which holds because the table lives in the same scope.
    const std::vector<EventCase> cases = {
        {"configurationChanged", [](KDServiceProxy* p) { p->OnConfigurationChanged(); },
         Element("configurationChanged", "")},
        {"debugPrint", [](KDServiceProxy* p) { p->OnDebugPrint("a < b\n"); }, Element("debugPrint", "a &lt; b&#xA;")},
        {"clearException", [](KDServiceProxy* p) { p->OnClearException(4711); }, Element("clearException", "4711")},
        {"mapDrive", [&](KDServiceProxy* p) { p->OnMapDrive("/d&1", 8080, hostile.c_str(), true); },
         Element("mapDrive", "<mapping skipPrefix=\"/d&amp;1\" port=\"8080\" localPath=\"" + encoded +
                                 "\" localhostDriveMapping=\"1\" />")},
        {"unmapDrive", [&](KDServiceProxy* p) { p->OnUnmapDrive(hostile.c_str()); }, Element("unmapDrive", encoded)},
        {"fileSync", [&](KDServiceProxy* p) { p->OnFileSync(hostile.c_str(), fseFile, fsoMoved); },
         Element("fileSync", "<sync path=\"" + encoded + "\" fse=\"2\" fso=\"3\" />")},
        {"refreshSyncFolderIcon", [&](KDServiceProxy* p) { p->OnRefreshSyncFolderIcon(hostile.c_str()); },
         Element("refreshSyncFolderIcon", "<sync path=\"" + encoded + "\" />")},
        {"moveToTrashOrDelete", [&](KDServiceProxy* p) { p->OnMoveToTrashOrDelete(hostile.c_str()); },
         Element("moveToTrashOrDelete", "<data path=\"" + encoded + "\" />")},
        {"showConfiguration", [](KDServiceProxy* p) { p->OnShowConfiguration(static_cast<ShowableConfiguration>(3)); },
         Element("showConfiguration", "<configuration sc=\"3\" />")},
    };
    for (const EventCase& c : cases) {
        // All rows share the same check below, so the label tells which one failed.
        SCOPED_TRACE(c.label);
        c.raise(Proxy());
        // Polling after every row empties the queue, so an element that is wrong or left over
        // shows up at its own row.
        EXPECT_EQ(Poll(), c.element);
    }
    EXPECT_EQ(Poll(), "");
}

TEST_F(EventSink, ExceptionEventCarriesTypeDocumentAndEncodedText) {
    const KDException e = CreateKDException(xFileNotFound, "no <file>", "xFileNotFound", __FILE__, __LINE__, "");
    Proxy()->OnException(etWarning, e, "while <reading>");
    const std::string events = Poll();
    // Made from the same exception object, so type, text and place agree without being spelled
    // out. The document goes into the event as nested XML, while the description around it is
    // encoded as text.
    const std::string document = KXRMethodResponse::ExceptionToXML(&e).GetString();
    EXPECT_EQ(events,
              Element("exception", "<type>1</type>" + document + "<description>while &lt;reading&gt;</description>"));
}

TEST_F(EventSink, DebugTextThatIsNotUtf8IsConvertedFirst) {
    // 0xE9 announces a multi-byte sequence in UTF-8 but nothing follows it, so the text is invalid
    // until converted.
    Proxy()->OnDebugPrint("caf\xE9");
    const std::string events = Poll();
    EXPECT_TRUE(IsValidUTF8(events.c_str()));
    // A match at position 0 means "starts with". The test stops after "caf" and leaves open what
    // the last byte turns into.
    EXPECT_EQ(events.rfind("<event type=\"debugPrint\">caf", 0), 0u);
}

TEST_F(EventSink, BackupFileListOwnsAndFreesItsParts) {
    std::atomic<int> alive{0};
    Proxy()->OnBackupFileList(std::make_unique<Part>("<scan/>", alive), std::make_unique<Part>("<deleted/>", alive), 5,
                              6, 7);
    // A missing first part adds nothing to the element; the second still follows.
    Proxy()->OnBackupFileList(nullptr, std::make_unique<Part>("<deletedFileList/>", alive), 1, 2, 3);
    // Checked before the poll: the parts are turned into text when the event is raised and are not
    // kept in the queue.
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(Poll(),
              Element("backupFileList",
                      "<backupFileList bucketId=\"5\" backupJobId=\"6\" notifyParam=\"7\"><scan/><deleted/>"
                      "</backupFileList>") +
                  Element("backupFileList",
                          "<backupFileList bucketId=\"1\" backupJobId=\"2\" notifyParam=\"3\"><deletedFileList/>"
                          "</backupFileList>"));
}

TEST_F(EventSink, MapDriveIsQueuedOnceUntilPolledOtherEventsEveryTime) {
    Proxy()->OnMapDrive("/d", 1, "/mnt/d", false);
    Proxy()->OnMapDrive("/d", 1, "/mnt/d", false);
    // Only the port differs, and that is enough to count as another mapping.
    Proxy()->OnMapDrive("/d", 2, "/mnt/d", false);
    Proxy()->OnDebugPrint("same");
    Proxy()->OnDebugPrint("same");
    const std::string first = Element("mapDrive",
                                      "<mapping skipPrefix=\"/d\" port=\"1\" localPath=\"/mnt/d\" "
                                      "localhostDriveMapping=\"0\" />");
    const std::string second = Element("mapDrive",
                                       "<mapping skipPrefix=\"/d\" port=\"2\" localPath=\"/mnt/d\" "
                                       "localhostDriveMapping=\"0\" />");
    const std::string debug = Element("debugPrint", "same");
    EXPECT_EQ(Poll(), first + second + debug + debug);
    // The poll emptied the queue, so the mapping from the start is no longer a duplicate and is
    // queued again.
    Proxy()->OnMapDrive("/d", 1, "/mnt/d", false);
    EXPECT_EQ(Poll(), first);
}

TEST_F(EventSink, OnePollTakesAtMost128KiBAndTheRestWaits) {
    const std::string line(1000, 'x');
    for (int i = 0; i < 200; ++i) Proxy()->OnDebugPrint(line.c_str());
    const std::string element = Element("debugPrint", line);
    const std::string first = Poll();
    // Whole elements only, and their sum must stay below the limit, hence the - 1. An element here
    // is 1033 bytes: 131071 / 1033 gives 126, or 130158 bytes, and one more would make 131191.
    const size_t perPoll = (KDServiceProxy::EventsPerPoll - 1) / element.size();
    EXPECT_EQ(first.size(), perPoll * element.size());
    EXPECT_LT(first.size(), size_t(KDServiceProxy::EventsPerPoll));
    // The remaining 74 elements are 76442 bytes and fit into one poll.
    EXPECT_EQ(Poll().size(), (200 - perPoll) * element.size());
    EXPECT_EQ(Poll(), "");
}

TEST_F(EventSink, EventsWaitWhileNobodyPollsUpToTheQueueLimit) {
    const std::string line(1024 * 1024, 'y');  // 1 MiB each: the oldest go past 10 MiB
    for (int i = 0; i < 12; ++i) Proxy()->OnDebugPrint(line.c_str());
    EXPECT_LE(Proxy()->EventQueue().Bytes(), KDServiceProxy::EventQueueBytes);
    // An element is 1 MiB plus 33 bytes of tags. Ten of them would be 330 bytes over 10 MiB, so
    // nine stay.
    EXPECT_EQ(Proxy()->EventQueue().Count(), 9);
}

// Raisers on four threads while the front end polls: every event arrives once.
TEST_F(EventSink, EventsFromManyThreadsAreAllDeliveredOnce) {
    constexpr int kThreads = 4, kEach = 500;
    // A multiset keeps repeats, so an event delivered twice is not hidden. Only the test's own
    // thread touches it.
    std::multiset<std::string> seen;
    auto drain = [&] {
        const std::string events = Poll();
        const std::string open = "<event type=\"debugPrint\">";
        // Cuts the answer at each opening tag and takes the text up to the next "<". That works
        // because the raised texts, such as "t0-17", contain no markup.
        for (size_t at = events.find(open); at != std::string::npos; at = events.find(open, at + 1)) {
            const size_t from = at + open.size();
            seen.insert(events.substr(from, events.find('<', from) - from));
        }
    };
    std::vector<std::thread> raisers;
    // The lambda takes t by value, as the loop changes it while the threads are already running.
    for (int t = 0; t < kThreads; ++t)
        raisers.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i)
                Proxy()->OnDebugPrint(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        });
    for (int i = 0; i < 20; ++i) drain();  // polls overlap the raisers
    for (auto& r : raisers) r.join();
    // With the raisers joined nothing new arrives, and one poll is enough: even all 2000 events,
    // at 39 bytes or less each, come to 78000 bytes, below the limit of a poll.
    drain();
    EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
    // The total alone would miss one lost event made up for by a doubled one; equal sizes rule out
    // doubles.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// --- the monitor data -------------------------------------------------------

struct MonitorScript {
    // -1 matches no bucket the tests ask for, so nothing fails unless a test sets it. 0 would not
    // do, because the walk asks for bucket 0 too.
    int failOnBucket = -1;  // GetActiveOperationReport throws for this bucket
    std::vector<int> reportsAskedFor;
    bool jobScheduled = true;
    int logTime = 42;  // the operation log's modification time
};

// A configured manager with two online disks, a scheduled job and a backup log.
class MonitorManager : public ScriptedManager {
public:
    // The script is a plain pointer to the fixture's member, read at each call, so later changes
    // by a test take effect.
    MonitorManager(std::shared_ptr<ManagerScript> script, MonitorScript* monitor)
        : ScriptedManager(std::move(script)), monitor_(monitor) {}
    bool IsConfigured() override { return true; }
    bool IsActive() override { return true; }
    std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
        auto config = std::make_unique<GlobalConfig>();
        // Deliberately not in ascending order, so a test can tell the configuration's order from a
        // sorted one.
        for (int id : {17, 9}) {
            auto* disk = new BucketConfig;
            config->AddBucketConfig(disk);
            // The id is set after the disk was added: the configuration holds this same object, so
            // the change is seen there.
            disk->bucketID.value = id;
        }
        return config;
    }
    std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketId) override {
        // Recorded before the throw, so the list also shows the bucket that failed.
        monitor_->reportsAskedFor.push_back(bucketId);
        if (bucketId == monitor_->failOnBucket) KD_THROW_MSG(xFileNotFound, "report failed");
        auto report = std::make_unique<OperationReport>();
        report->AddEntry(static_cast<OperationType>(1), bucketId, "/busy", 100, 2, 50);
        return report;
    }
    bool GetNextBackupJobInfo(int64_t* time, CStr& name) override {
        // True means that no job is scheduled. Time and name are then left untouched, so the
        // caller has to supply its own empty values.
        if (!monitor_->jobScheduled) return true;
        *time = 1700003600;
        name = "Nightly";
        return false;
    }
    std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int* modifiedTime) override {
        // The time goes in and out: the caller passes the one it knows and gets an entry only if
        // the log's time differs, along with the new time. With 42 stored, 0 brings an entry and
        // 42 brings null.
        if (*modifiedTime == monitor_->logTime) return nullptr;
        *modifiedTime = monitor_->logTime;
        auto entry = std::make_unique<_BackupLog>();
        entry->backupID = 5;
        strcpy(entry->jobName, "Nightly");
        return entry;
    }

private:
    MonitorScript* monitor_;
};

class MonitorData : public ServiceProxyFixture {
protected:
    // Called by each test rather than from SetUp, because some tests here need the plain scripted
    // manager.
    void StartMonitored() {
        // The return type is spelled out so that the pointer converts to the interface the factory
        // must return.
        Start([this](KelvorDiskManagerEvents*, KelvorDiskManagerDelegate*) -> std::unique_ptr<IKDManager> {
            return std::make_unique<MonitorManager>(script_, &monitor_);
        });
        Hello();
    }
    // Sends both arguments of a monitor poll: the manager's handle and the log time the caller
    // already has.
    RpcAnswer Poll(int64_t lastLoggerTime) {
        return Call("GetEvents", {IntArg("optionalManagerHandle", Proxy()->GetManagerHandle()),
                                  Int64Arg("lastLoggerModifiedTime", lastLoggerTime)});
    }
    static std::vector<std::string> Names(const KXRStruct* data) {
        std::vector<std::string> names;
        for (const KXRStructMember* m : data->MembersInOrder()) names.push_back(m->Key());
        return names;
    }
    MonitorScript monitor_;
};

TEST_F(MonitorData, WithoutAManagerHandleOnlyEventsAnswer) {
    Start();
    Hello();
    const RpcAnswer answer = Call("GetEvents");
    EXPECT_TRUE(answer.Has("events"));
    EXPECT_FALSE(answer.Has("data"));
}

TEST_F(MonitorData, UnconfiguredManagerGivesThreeMembers) {
    Start();
    Hello();
    ASSERT_TRUE(online_.IsOnlineNow());  // "isOnline" is the cached answer of the service's check
    const RpcAnswer answer = Poll(0);
    ASSERT_EQ(answer.code, 0) << answer.message;
    std::unique_ptr<KXRValue> data = answer.response->GetValueParam("data");
    ASSERT_EQ(data->GetType(), xrvStruct);
    std::vector<std::string> names = Names(data->GetStruct());
    // Sorted, so the test fixes which members exist and not their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"isActive", "isConfigured", "isOnline"}));
    EXPECT_FALSE(data->GetStruct()->LookupValue("isConfigured")->GetBool());
    EXPECT_TRUE(data->GetStruct()->LookupValue("isOnline")->GetBool());
}

TEST_F(MonitorData, ConfiguredManagerReportsEveryDiskJobTimeAndNewLogEntry) {
    StartMonitored();
    const RpcAnswer answer = Poll(0);
    ASSERT_EQ(answer.code, 0) << answer.message;
    std::unique_ptr<KXRValue> value = answer.response->GetValueParam("data");
    // Points into value, which must therefore live as long as data is used.
    const KXRStruct* data = value->GetStruct();
    EXPECT_TRUE(data->LookupValue("isActive")->GetBool());
    const KXRValueArray* reports = data->LookupValue("operationReports")->GetArray();
    ASSERT_EQ(reports->Count(), 3);
    // Bucket 0 is reported first although it is not a configured disk; the disks follow in the
    // configuration's order.
    const int expectedIds[] = {0, 17, 9};
    for (int i = 0; i < 3; ++i) {
        const KXRStruct* entry = reports->GetAt(i)->GetStruct();
        EXPECT_EQ(entry->LookupIntValue("bucketID"), expectedIds[i]);
        // Find gives -1 when the text is missing; "/busy" is the path put into every scripted
        // report.
        EXPECT_NE(entry->LookupStringValue("activeOperationReport").Find("/busy"), -1);
        EXPECT_NE(entry->Lookup("pendingOperationReport"), nullptr);
    }
    EXPECT_EQ(monitor_.reportsAskedFor, (std::vector<int>{0, 17, 9}));
    EXPECT_TRUE(data->LookupValue("nextBackupJobSchedule")->GetBool());
    EXPECT_EQ(data->LookupInt64Value("nextBackupJobTime"), 1700003600);
    EXPECT_EQ(data->LookupStringValue("nextBackupJobName"), "Nightly");
    EXPECT_EQ(data->LookupInt64Value("serverTime"), clock_->WallTime());
    EXPECT_EQ(data->LookupInt64Value("lastLoggerModifiedTime"), 42);
    ASSERT_NE(data->Lookup("lastBackupLogEntry"), nullptr);
    EXPECT_EQ(data->LookupValue("lastBackupLogEntry")->GetStruct()->LookupIntValue("backupID"), 5);
}

TEST_F(MonitorData, UnchangedLogGivesNoEntryAndNoJobGivesZeroTime) {
    monitor_.jobScheduled = false;
    StartMonitored();
    // The caller already knows time 42, so the log counts as unchanged: no entry comes back, and
    // the time is returned as it was.
    const RpcAnswer answer = Poll(42);
    std::unique_ptr<KXRValue> value = answer.response->GetValueParam("data");
    const KXRStruct* data = value->GetStruct();
    EXPECT_EQ(data->Lookup("lastBackupLogEntry"), nullptr);
    EXPECT_EQ(data->LookupInt64Value("lastLoggerModifiedTime"), 42);
    EXPECT_FALSE(data->LookupValue("nextBackupJobSchedule")->GetBool());
    // The manager wrote neither time nor name, so the zero and the empty name come from the proxy.
    EXPECT_EQ(data->LookupInt64Value("nextBackupJobTime"), 0);
    EXPECT_EQ(data->LookupStringValue("nextBackupJobName"), "");
}

TEST_F(MonitorData, AFailingReportFailsThePollWithoutLosingEvents) {
    monitor_.failOnBucket = 17;
    StartMonitored();
    Proxy()->OnConfigurationChanged();
    const RpcAnswer failed = Poll(0);
    EXPECT_EQ(failed.code, xFileNotFound);
    EXPECT_EQ(monitor_.reportsAskedFor, (std::vector<int>{0, 17}));  // the walk stopped there
    // The event raised before the failed poll is still there for the next one. This poll sends no
    // handle, so it does not run into the failing report again.
    EXPECT_EQ(Call("GetEvents").Raw("events"), Element("configurationChanged", ""));
}

TEST_F(MonitorData, AHandleOfAnotherObjectIsNotTheManager) {
    StartMonitored();
    Proxy()->OnConfigurationChanged();
    // A live handle, but of a logger: the lookup has to check the kind of object and not just that
    // the number exists.
    const int logger = Call("logger.Create").Int("objectHandle");
    const RpcAnswer answer =
        Call("GetEvents", {IntArg("optionalManagerHandle", logger), Int64Arg("lastLoggerModifiedTime", 0)});
    EXPECT_EQ(answer.code, 111);
    EXPECT_EQ(Proxy()->EventQueue().Count(), 1);
    // The right handle without the log time is refused as well, with a different code than the
    // wrong handle.
    EXPECT_EQ(Call("GetEvents", {IntArg("optionalManagerHandle", Proxy()->GetManagerHandle())}).code, 10);
}

TEST_F(MonitorData, PopulateMonitorDataAddsTheDataParameter) {
    StartMonitored();
    KXRMethodResponse response;
    // The parameter is written between these two calls, which open and close the list it belongs
    // to.
    response.StartParams();
    Proxy()->PopulateMonitorDataResponse(Proxy()->GetManager(), 0, &response);
    response.EndParams();
    // Checks only how the parameter opens; the members are covered by the tests that go through a
    // poll.
    EXPECT_NE(std::string(response.GetText().GetString()).find("<param name=\"data\"><value><struct>"),
              std::string::npos);
}

}  // namespace
