// The disk manager's login against the web-service stand-in over TLS: the
// stored ticket and the renewal's schedule, the key hash, the user name, the
// renewal's error policy, the refresh of the online disks from the account's
// list, bad answers, a settings file that cannot be written and a changed
// account the service refuses. Nothing the stand-in treats as a secret may
// reach the debug log.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "configuration/KelvorConfigFile.h"
#include "foundation/KHashUtil.h"
#include "foundation/KMachineKey.h"
#include "localaccess/FuseMount.h"
#include "tests/manager/DiskManagerFixture.h"
#include "tests/network/websvc/WebServicesFixture.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace {

// Reads the file unchanged, byte for byte. A file that cannot be opened gives an empty string and
// no error, so a test that compares contents must first make sure that what it read is not empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hashes with the same CalculateHashString helper the foundation code offers, so the key-hash test
// checks which identity text goes into the hash and not the hash algorithm.
std::string Md5Hex(const std::string& text) {
    CStr hash;
    CalculateHashString(CStr(text.c_str()), hash);
    return hash.GetString();
}

// Runs a real manager, with its outside effects recorded, against the base fixture's web-service
// peer. A test installs a configuration, calls Startup, then moves the fake clock past the renewal
// time and calls Think to trigger a renewal. Results are read from four places: Calls() for what
// the service received, Active() for the configuration in memory, the journal for the order of
// logins and disk starts, and sink_ for reported failures.
class ManagerLogin : public WebServicesTest {
protected:
    void SetUp() override {
        WebServicesTest::SetUp();
        SetAccount();
        // The callback ignores its argument and answers with the closed loopback port, so a host
        // looked up through it never leads to a real server.
        manager_ = std::make_unique<RecordingDiskManager>(
            &sink_, clock_, [](const char*) { return CStr(LoopbackEndpoints::ClosedPort); });
    }
    void TearDown() override {
        // The manager goes first, while the peer of the base fixture and the sink it points to
        // still exist.
        manager_.reset();
        WebServicesTest::TearDown();
    }

    // The service answers the login name itself (no "Username"), so a
    // renewal logs in as the same user; the account has no disks.
    void SetAccount() {
        // The password holds a space, a slash and a plus, characters that change or lose their
        // meaning in a URL-encoded request unless they are escaped. A login that succeeds here
        // therefore also covers the escaping.
        Peer().SetState(R"({"buckets": [], "users": {"alice@example.test": {"password": "s3cret pass/+",
                            "user_id": 4711, "account_key": "04abcdef", "display_name": null}}})");
    }

    std::string SettingsPath() const { return folders_.DataDir() + KelvorConfigFile::kDefaultFileName; }
    time_t Now() { return clock_->WallTime(); }

    // Installs a configuration of count disks and returns their ids.
    std::vector<int> Configure(std::unique_ptr<GlobalConfig> config) {
        // The ids are collected before the move, because config is empty once it has been handed
        // to the manager.
        const std::vector<int> ids = BucketIds(*config);
        manager_->SetConfig(std::move(config));
        return ids;
    }
    std::vector<int> Configure(int count) { return Configure(ConfigWithDisks(count)); }
    std::unique_ptr<GlobalConfig> Active() { return manager_->GetActiveConfiguration(); }
    // The pointer leads into the configuration passed in. Keep the result of Active() in a local
    // variable while using it, or finish within the same expression. An unknown id is expected to
    // give null.
    BucketConfig* DiskOf(GlobalConfig& config, int id) { return config.GetBucketConfigByID(id); }

    // One bucket-list record; empty values are left out.
    static std::string Record(const std::string& name, const std::string& former, const std::string& type,
                              int backendId, const std::string& plus = "plus9.example.test") {
        // Text goes through Quote so that backslashes and slashes in test names reach the service
        // intact. The fixed values "AK-NEW", "2" and "1" are the ones the refresh tests look for
        // in the disk's access key, access and backup result.
        std::string record = R"({"BucketName": )" + KDTestJson::Quote(name) +
                             R"(, "AccessKey": "AK-NEW", "SecretKey": "", "AccountType": )" + KDTestJson::Quote(type) +
                             R"(, "BucketID": ")" + std::to_string(backendId) + R"(", "PlusServer": )" +
                             KDTestJson::Quote(plus) + R"(, "Access": "2", "BackupVaultActionRequired": "1")";
        // The former name is the one field that can be missing. An empty bucket name is still sent
        // as an empty string, which the test of bad names depends on.
        if (!former.empty()) record += R"(, "ShuffleBucket": )" + KDTestJson::Quote(former);
        return record + "}";
    }
    void SetBuckets(const std::vector<std::string>& records) {
        std::string list = "[";
        for (size_t i = 0; i < records.size(); ++i) list += (i ? "," : "") + records[i];
        // Sends the bucket list alone. The account set in SetUp has to remain in force, since the
        // tests log in with it after this call.
        Peer().SetState(R"({"buckets": )" + list + "]}");
    }
    size_t Pings() { return Calls()["calls"]["pings"].Size(); }
    size_t Logins() { return Calls()["calls"]["logins"].Size(); }

    // These members stand before manager_ so that they outlive it: the manager holds the address
    // of sink_, shares clock_ and writes its settings below folders_.
    TempSystemFolders folders_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    RecordingSink sink_;
    std::unique_ptr<RecordingDiskManager> manager_;
};

TEST_F(ManagerLogin, AStartWithoutAConfigurationSendsNothing) {
    // The message is the text of the asserted expression, so rewording that assertion in the
    // manager changes the expected string too.
    const CaughtKDException failure = ThrownBy([&] { manager_->Startup(); });
    EXPECT_EQ(failure.code, xAssertFailed);
    EXPECT_EQ(failure.message, "globalConfig != NULL");
    EXPECT_TRUE(Peer().Requests(0, 0.2).empty());
}

TEST_F(ManagerLogin, TheTicketIsStoredSavedPrivatelyAndRenewedAfterTheInterval) {
    const std::vector<int> ids = Configure(1);
    // Taken before Startup, so the renewal time expected below also requires that the login leaves
    // the fake clock where it was.
    const time_t start = Now();
    manager_->Startup();
    ASSERT_EQ(manager_->GetManagerState(), msStarted);
    const std::string ticket = Calls()["tickets"][0].AsString();
    EXPECT_EQ(Active()->loginTicket.value, ticket.c_str());
    EXPECT_NE(ReadFile(SettingsPath()).find(ticket), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(SettingsPath().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The file holds the ticket in
    // plain text, as the search above shows, so nobody but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(manager_->GetLoginInterval(), 3600u);
    EXPECT_EQ(manager_->GetUpdateCheckInterval(), 7200u);
    EXPECT_EQ(manager_->GetUserID(), 4711);
    EXPECT_EQ(manager_->GetTicketRenewalTime(), start + 3600);
    // The login of a start announces itself with firstuse 1, a renewal with 0.
    EXPECT_EQ(Calls()["calls"]["logins"][0]["query"]["firstuse"].AsString(), "1");

    // Due only once the renewal time has passed.
    manager_->Think(start + 3600);
    // The comparison is strict: at exactly start + 3600 there is still one login, and at start +
    // 3601 the second one follows.
    EXPECT_EQ(Logins(), 1u);
    clock_->SetWallTime(start + 3601);
    manager_->Think(Now());
    ASSERT_EQ(Logins(), 2u);
    EXPECT_EQ(Calls()["calls"]["logins"][1]["query"]["firstuse"].AsString(), "0");
    const std::string renewed = Calls()["tickets"][1].AsString();
    EXPECT_EQ(Active()->loginTicket.value, renewed.c_str());
    // The new interval counts from the renewal itself and not from the old due time: with the
    // clock at start + 3601 the next renewal is due after start + 7201.
    EXPECT_EQ(manager_->GetTicketRenewalTime(), Now() + 3600);
    const std::vector<std::string> journal = manager_->journal.Lines();
    // The running disk is handed the new ticket under its own id; a renewal that replaces no
    // bucket has to pass the ticket on this way.
    EXPECT_NE(std::find(journal.begin(), journal.end(), "ticket " + std::to_string(ids[0])), journal.end());
}

TEST_F(ManagerLogin, IntervalsMissingZeroOrMalformedTakeTheDefaults) {
    // The intervals are unsigned, so "-5" must be caught before conversion: as a 32-bit value it
    // would become 4294967291 seconds and put off the renewal for over a century. The last row
    // shows that small valid values are taken as they are.
    const struct {
        const char* state;
        uint32_t login;
        uint32_t update;
    } cases[] = {
        {R"({"login_interval": null, "update_check_interval": null})", 43000, 86400},
        {R"({"login_interval": "0", "update_check_interval": ""})", 43000, 86400},
        {R"({"login_interval": "-5", "update_check_interval": "0"})", 43000, 86400},
        {R"({"login_interval": "soon", "update_check_interval": "later"})", 43000, 86400},
        {R"({"login_interval": "120", "update_check_interval": "240"})", 120, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Peer().SetState(c.state);
        Configure(1);
        manager_->Startup();
        EXPECT_EQ(manager_->GetLoginInterval(), c.login);
        EXPECT_EQ(manager_->GetUpdateCheckInterval(), c.update);
        // The fallback must reach the schedule as well as the getter, so a missing interval gives
        // a renewal at Now() + 43000.
        EXPECT_EQ(manager_->GetTicketRenewalTime(), Now() + c.login);
        manager_->Shutdown();
    }
}

// The identity is chosen in a fixed order: user name and domain joined by "@" if a domain is set,
// otherwise the access key of the first Amazon account, otherwise the machine key. The first row
// has both a domain and accounts, which proves that the domain wins.
TEST_F(ManagerLogin, TheKeyHashNamesTheDomainUserTheAmazonKeyOrTheMachine) {
    const struct {
        const char* name;
        const char* domain;
        const char* accessKey;
        std::string identity;
    } cases[] = {
        {"domain", "corp.example", "AKIAFIRST", "alice@example.test@corp.example"},
        {"amazon account", "", "AKIAFIRST", "AKIAFIRST"},
        {"machine", "", nullptr, GetMachineKey().GetString()},
    };
    // The index also selects the login call at the service. This works because each round logs in
    // exactly once; a further login in the loop would shift the later rounds.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(1);
        config->loginAccount.domain.value = c.domain;
        // A null key leaves the account list empty, which is what makes the machine key the
        // identity. The second account is there to show that the first one is used.
        if (c.accessKey) {
            config->amazonAccounts.PutRear(ConfigAmazonAccount::Create("first", c.accessKey, ""));
            config->amazonAccounts.PutRear(ConfigAmazonAccount::Create("second", "AKIASECOND", ""));
        }
        Configure(std::move(config));
        manager_->Startup();
        EXPECT_EQ(Calls()["calls"]["logins"][i]["query"]["keyhash"].AsString(), Md5Hex(c.identity));
        manager_->Shutdown();
    }
}

TEST_F(ManagerLogin, AUserNameDifferingOnlyInCaseReplacesTheConfiguredOne) {
    // The service answers with its own spelling of the name. It matches the configured name except
    // for case, so it is accepted, and both memory and the settings file must then hold that
    // spelling.
    Peer().SetState(R"({"users": {"alice@example.test": {"password": "s3cret pass/+", "user_id": 5,
                        "display_name": "Alice@Example.TEST"}}})");
    Configure(1);
    manager_->Startup();
    EXPECT_EQ(Active()->loginAccount.userName.value, "Alice@Example.TEST");
    EXPECT_NE(ReadFile(SettingsPath()).find("Alice@Example.TEST"), std::string::npos);
}

TEST_F(ManagerLogin, ARenewalWithoutTheServiceIsTriedAgainAMinuteLater) {
    Configure(1);
    manager_->Startup();
    // One second past the due time, since a renewal at the exact time does not run yet.
    clock_->SetWallTime(manager_->GetTicketRenewalTime() + 1);
    LoopbackEndpoints::Set(KDEndpoint::WebServices, LoopbackEndpoints::ClosedPort);
    manager_->Think(Now());
    // An unreachable service is treated as temporary: the manager stays started, reports no
    // failure and sets a short delay instead of the full interval.
    EXPECT_EQ(manager_->GetTicketRenewalTime(), Now() + KelvorDiskManager::kRenewalRetryDelay);
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_TRUE(sink_.Failures().empty());
    // Back again: the next due renewal succeeds.
    LoopbackEndpoints::Set(KDEndpoint::WebServices, Peer().Host());
    // Since the comparison is strict, 61 seconds are needed to get past the one-minute delay.
    clock_->SetWallTime(Now() + 61);
    manager_->Think(Now());
    EXPECT_EQ(manager_->GetTicketRenewalTime(), Now() + 3600);
}

TEST_F(ManagerLogin, RenewalFailuresThatWaitForTheNextRegularRenewal) {
    for (int code : {35, 65}) {
        SCOPED_TRACE(code);
        Configure(1);
        // The hook left by the previous round would make Startup fail, so it is cleared and the
        // first login goes to the peer. That login also supplies the 3600 seconds expected below.
        manager_->fakeLogin = nullptr;
        manager_->Startup();
        manager_->fakeLogin = [code](bool) { KD_THROW_MSG(static_cast<KDExceptionCode>(code), "later"); };
        clock_->SetWallTime(manager_->GetTicketRenewalTime() + 1);
        manager_->Think(Now());
        // These two codes move the schedule by a whole interval, unlike a lost connection, which
        // is tried again after the short delay.
        EXPECT_EQ(manager_->GetTicketRenewalTime(), Now() + 3600);
        EXPECT_EQ(manager_->GetManagerState(), msStarted);
        manager_->Shutdown();
    }
}

TEST_F(ManagerLogin, ARefusedRenewalShutsTheManagerDownOnce) {
    const std::vector<int> ids = Configure(1);
    manager_->Startup();
    // The service now expects another password, so the stored one is refused at the next renewal
    // although the start succeeded with it.
    Peer().SetState(R"({"users": {"alice@example.test": {"password": "changed elsewhere"}}})");
    clock_->SetWallTime(manager_->GetTicketRenewalTime() + 1);
    manager_->journal.Clear();
    manager_->Think(Now());
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
    EXPECT_FALSE(manager_->IsConfigured());
    // Zero means that no renewal is scheduled.
    EXPECT_EQ(manager_->GetTicketRenewalTime(), 0);
    const std::vector<RecordingSink::Failure> failures = sink_.Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, xAccountLoginFailed);
    EXPECT_EQ(failures[0].text, "Configured login information is no longer valid");
    // The journal was cleared after the start, so it shows the renewal alone: the login attempt
    // comes first and the disk is shut down once it has been refused.
    const std::vector<std::string> expected = {"login again", "shutdown " + std::to_string(ids[0])};
    EXPECT_EQ(manager_->journal.WithoutTicks(), expected);
    clock_->SetWallTime(Now() + 100000);
    manager_->Think(Now());
    // The two logins are the start and the refused renewal. Even 100000 seconds later Think must
    // not send the rejected password again.
    EXPECT_EQ(Logins(), 2u);
}

TEST_F(ManagerLogin, BadLoginAnswersFailAndSaveOrScheduleNothing) {
    // An error document, a truncated one, plain text and a well-formed success with an empty
    // ticket. They are sent with status 200, so the manager has to judge the body.
    const char* bodies[] = {"<Error><Code>X</Code></Error>", "<Success><LoginTicket>", "not xml at all",
                            "<Success><LoginTicket></LoginTicket></Success>"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        Peer().Script(R"([{"path": "/sublogin.ashx", "responses": [{"status": 200, "body": )" +
                      KDTestJson::Quote(body) + "}]}]");
        Configure(1);
        EXPECT_NE(ThrownBy([&] { manager_->Startup(); }).code, 0);
        EXPECT_EQ(manager_->GetManagerState(), msConfigured);
        EXPECT_EQ(manager_->GetTicketRenewalTime(), 0);
        EXPECT_EQ(Active()->loginTicket.value, "");
        // SetConfig does not write the settings file, so a file found here could only come from
        // the failed login.
        EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
        EXPECT_EQ(manager_->CountBucketManagers(), 0);
    }
}

TEST_F(ManagerLogin, ASettingsFileThatCannotBeWrittenKeepsTheOldFileAndTheTicketInMemory) {
    Configure(1);
    // Writes a good file first, so that there is an old version to keep.
    manager_->SaveConfig(AllowUserInteraction);
    const std::string before = ReadFile(SettingsPath());
    ASSERT_FALSE(before.empty());
    FaultInjectingFileSystem faults(folders_.DataDir());
    // Every rename fails from the first one on, so a repeated attempt within the same save cannot
    // succeed either.
    faults.FailNth(FileCall::kRename, 1, EIO, FaultInjectingFileSystem::kAlways);
    {
        // The faults apply to Startup alone; the scope ends before the file is read back.
        ScopedFileSystemCalls installed(faults);
        manager_->Startup();
    }
    // Without this check the test would also pass if saving never reached a rename.
    EXPECT_TRUE(faults.Fired());
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_EQ(Active()->loginTicket.value, Calls()["tickets"][0].AsString().c_str());
    EXPECT_EQ(ReadFile(SettingsPath()), before);
    bool reported = false;
    for (const auto& r : FrontEnd().Reports()) reported = reported || r.text == "Failed to save configuration file";
    EXPECT_TRUE(reported);
}

TEST_F(ManagerLogin, ARecordOfAConfiguredDiskRefreshesItsServerSettings) {
    // The second disk is on Orvane: only its access key follows the record.
    std::unique_ptr<GlobalConfig> config = ConfigWithDisks(2);
    config->buckets.GetAt(0)->accountType.value = atSharedS3;
    config->buckets.GetAt(1)->accountType.value = atOrvane;
    config->buckets.GetAt(0)->accessKey.value = "AK-OLD";
    config->buckets.GetAt(1)->accessKey.value = "AK-OLD";
    const std::vector<int> ids = Configure(std::move(config));
    // The former names are empty, so the records find their disks by the current name. The backend
    // ids 41 and 42 match the 41 + i expected in the loop.
    SetBuckets({Record("disk-0", "", "s3shared", 41), Record("disk-1", "", "orvane", 42)});
    manager_->Startup();
    std::unique_ptr<GlobalConfig> active = Active();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        BucketConfig* disk = DiskOf(*active, ids[size_t(i)]);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->plusServer.value, "plus9.example.test");
        EXPECT_EQ(disk->bucketAccess.value, 2);
        EXPECT_EQ(disk->lastBackupValidationResult.value, 1);
        EXPECT_EQ(disk->bucketDisabledFeatures.value, KDWebServices::ListDisabledFeatures);
        EXPECT_EQ(disk->backendBucketID.value, std::to_string(41 + i).c_str());
        // The shared S3 disk keeps its old key even though its record carries a new one.
        EXPECT_EQ(disk->accessKey.value, i == 0 ? "AK-OLD" : "AK-NEW");
    }
    // No name changed, so the service is not told anything and no backup of the settings is made.
    EXPECT_EQ(Pings(), 0u);
    EXPECT_FALSE(std::filesystem::exists(SettingsPath() + "-backup-0"));
}

TEST_F(ManagerLogin, AReplacementRenamesTheDiskKeepsABackupAndTellsTheService) {
    const std::vector<int> ids = Configure(2);
    // The former name "disk-1" picks the second disk. The new name contains a slash, which is
    // allowed here, unlike the names in the test of skipped records.
    SetBuckets({Record("kd2-0123456789abcdef0123456789abcdef-us/new", "disk-1", "s3shared", 77)});
    manager_->Startup();
    std::unique_ptr<GlobalConfig> active = Active();
    BucketConfig* disk = DiskOf(*active, ids[1]);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->bucketName.value, "kd2-0123456789abcdef0123456789abcdef-us/new");
    EXPECT_EQ(disk->accountType.value, atSharedS3);
    EXPECT_EQ(disk->accessKey.value, "AK-NEW");
    EXPECT_EQ(disk->backendBucketID.value, "77");
    EXPECT_TRUE(std::filesystem::exists(SettingsPath() + "-backup-0"));
    EXPECT_NE(ReadFile(SettingsPath()).find("kd2-0123456789abcdef0123456789abcdef-us/new"), std::string::npos);
    ASSERT_EQ(Pings(), 1u);
    EXPECT_EQ(Calls()["calls"]["pings"][0]["bucket_name"].AsString(), "kd2-0123456789abcdef0123456789abcdef-us/new");
    // The service must recognise the ticket sent with the message, so the new ticket has to be in
    // place before the replacement is announced.
    EXPECT_TRUE(Calls()["calls"]["pings"][0]["ticket_ok"].AsBool());
    // The first login started nothing to restart: one start per disk.
    const std::vector<std::string> expected = {"login first", "start " + std::to_string(ids[0]),
                                               "start " + std::to_string(ids[1])};
    EXPECT_EQ(manager_->journal.Lines(), expected);
}

// During a renewal the running disk restarts, its drive mapped again only
// when it was enabled; a restart that fails is reported. The drive lies in
// the test's own folder and is taken down after each case, whatever failed.
TEST_F(ManagerLogin, AReplacementDuringARenewalRestartsTheRunningDisk) {
    struct Drive {
        // The destructor covers a failed ASSERT, which leaves the test early. As a local, the
        // drive is unmounted before the fixture removes the folder it lies in.
        ~Drive() { TakeDown(); }
        void TakeDown() const {
            // Repeats because mounts can be stacked on one path, and stops when an unmount fails
            // so that it cannot loop forever. MNT_DETACH also takes down a mount that is still in
            // use.
            while (kd::fuse::IsKelvorMount(path) && umount2(path.c_str(), MNT_DETACH) == 0) {
            }
        }
        std::string path;
    } const drive{folders_.Dir().File("drive")};
    const struct {
        const char* name;
        bool drive;
        bool fails;
        std::string start;
    } cases[] = {
        {"no drive", false, false, " resync"},
        {"drive", true, false, " map resync"},
        {"restart fails", false, true, " resync"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the peer clears the recorded calls, so one ping is expected per round. It
        // drops the account too, which therefore has to be set again.
        Peer().Reset();
        SetAccount();
        std::unique_ptr<GlobalConfig> config = ConfigWithDisks(1);
        config->buckets.GetFirst()->bucketDisabledFeatures.value = 0;  // the drive stays when cleaned
        if (c.drive) config->buckets.GetFirst()->networkDrive.mountPath.value = drive.path.c_str();
        const int id = Configure(std::move(config))[0];
        ScopedSysLogCapture sysLog;
        manager_->Startup();
        // The record appears after the start, so the renewal is the first login to see the
        // replacement.
        SetBuckets({Record("kd2-0123456789abcdef0123456789abcdef-us/next", "disk-0", "s3shared", 5)});
        // Set after Startup, so that the first start works and the restart fails.
        if (c.fails) manager_->failingBuckets = {id};
        manager_->journal.Clear();
        clock_->SetWallTime(manager_->GetTicketRenewalTime() + 1);
        manager_->Think(Now());
        const std::vector<std::string> expected = {"login again", "shutdown " + std::to_string(id),
                                                   "start " + std::to_string(id) + c.start};
        std::vector<std::string> journal = manager_->journal.WithoutTicks();
        // Compares the first three entries and ignores later ones. The minimum keeps resize from
        // padding a short journal with empty strings.
        journal.resize(std::min(journal.size(), size_t(3)));
        EXPECT_EQ(journal, expected);
        EXPECT_EQ(Pings(), 1u);
        const std::vector<RecordingSink::Failure> failures = sink_.Failures();
        // The failing case is the last row, so what it leaves in the sink cannot disturb the
        // rounds that expect no failures.
        if (c.fails) {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].activityId, id);
            EXPECT_TRUE(sysLog->Contains("Failed to restart online disk"));
            EXPECT_EQ(manager_->CountBucketManagers(), 0);
        } else {
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(manager_->CountBucketManagers(), 1);
        }
        // The login itself succeeded, so the next renewal is scheduled even if the disk could not
        // be restarted.
        EXPECT_EQ(manager_->GetTicketRenewalTime(), Now() + 3600);
        manager_->failingBuckets.clear();
        manager_->Shutdown();
        drive.TakeDown();
    }
}

TEST_F(ManagerLogin, RecordsWithBadNamesAreSkipped) {
    const std::vector<int> ids = Configure(1);
    // An empty name, one that climbs out with "..", an absolute one and one with a backslash. Each
    // record names disk-0 as its former name, so accepting any of them would rename the disk and
    // send a ping.
    SetBuckets({Record("", "disk-0", "s3shared", 1), Record("kd2-x/../../etc", "disk-0", "s3shared", 2),
                Record("/abs", "disk-0", "s3shared", 3), Record("a\\b", "disk-0", "s3shared", 4)});
    manager_->Startup();
    EXPECT_EQ(DiskOf(*Active(), ids[0])->bucketName.value, "disk-0");
    EXPECT_EQ(Pings(), 0u);
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
}

TEST_F(ManagerLogin, AFailingListingLeavesTheLoginSuccessful) {
    Configure(1);
    // The hook replaces the listing alone; the login before it is real, so the ticket must be kept
    // although the refresh throws.
    manager_->bucketList = []() -> FoundBucketListPtr { KD_THROW_MSG(xHTTPBadResult, "list failed"); };
    manager_->Startup();
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_FALSE(Active()->loginTicket.value.IsEmpty());
}

TEST_F(ManagerLogin, ALongListIsWalkedOnce) {
    const std::vector<int> ids = Configure(2);
    manager_->bucketList = [] {
        FoundBucketListPtr list(new FoundBucketList);
        // None of these names belongs to a configured disk. The one match is the last record, so
        // the result below proves that the list was read to its end.
        for (int i = 0; i < 10000; ++i) {
            auto* record = new FoundBucketInfo;
            record->fileName = CStr::FormatStatic("kd2-other-%d", i);
            record->plusServer = "plus-long.example.test";
            list->PutRear(record);
        }
        auto* last = new FoundBucketInfo;
        last->fileName = "disk-1";
        last->plusServer = "plus-last.example.test";
        list->PutRear(last);
        return list;
    };
    const auto start = std::chrono::steady_clock::now();
    manager_->Startup();
    // The limit is wide enough for a slow machine; it is meant to catch work that grows out of
    // proportion to the 10000 records.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(DiskOf(*Active(), ids[1])->plusServer.value, "plus-last.example.test");
}

// A changed account makes the manager log in again and restart its disks; when
// the service refuses the new account nothing runs and the manager is back to
// configured, so "mgr.Startup" starts it once the service accepts.
TEST_F(ManagerLogin, ARefusedNewAccountLeavesTheManagerConfiguredUntilAStartSucceeds) {
    const char* const bobPassword = "bob's pass";
    // Registered before its first use, so that the second password counts as a secret from the
    // start of the test.
    extraSecrets_.push_back(bobPassword);
    Configure(1);
    manager_->Startup();
    ASSERT_EQ(manager_->GetManagerState(), msStarted);
    std::unique_ptr<GlobalConfig> next = Active();
    next->loginAccount.userName.Set("bob@example.test");
    next->loginAccount.password.Set(bobPassword);
    // The peer knows only alice at this point, so bob's login is refused. The disk that ran under
    // the old account must be stopped as well.
    EXPECT_EQ(ThrownBy([&] { manager_->Reconfigure(std::move(next)); }).code, xAccountLoginFailed);
    EXPECT_EQ(manager_->GetManagerState(), msConfigured);
    EXPECT_EQ(manager_->CountBucketManagers(), 0);
    EXPECT_EQ(Calls()["calls"]["logins"][1]["username"].AsString(), "bob@example.test");

    Peer().SetState(R"({"users": {"bob@example.test": {"password": "bob's pass", "user_id": 4712,
                        "account_key": "04abcdef", "display_name": null}}})");
    KXRDispatcher dispatcher(clock_);
    // The call goes through the XML-RPC dispatcher, which finds the manager by this handle. The
    // handle is therefore part of the request text.
    const int handle = dispatcher.RegisterCallable(manager_.get());
    const std::string call =
        "<?xml version=\"1.0\"?><methodCall><methodName>mgr.Startup</methodName><params>"
        "<param name=\"objectHandle\"><value><int>" +
        std::to_string(handle) + "</int></value></param></params></methodCall>";
    KXRMethodResponse response;
    response.Deserialize(dispatcher.HandleRequest(nullptr, call.c_str()));
    dispatcher.UnregisterCallable(manager_.get(), false);
    EXPECT_FALSE(response.IsFault()) << response.GetFaultString().GetString();
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_EQ(manager_->CountBucketManagers(), 1);
    // No configuration was set again after the refusal, so bob's id shows that the new account was
    // kept and used for this start.
    EXPECT_EQ(manager_->GetUserID(), 4712);
}

}  // namespace
