// Changes of an advanced-format disk on the local object store, through the
// S3 API (KelvorDiskAdvS3) and the Swift API (KelvorDiskAdvOV): written,
// overwritten and archived files, a one-pointer directory move, deletes,
// encrypted content and names, and a second disk object with an empty cache
// reading everything back byte for byte.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KeyManager.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "foundation/KEncoding.h"
#include "foundation/MD5Helper.h"
#include "network/OVRequest.h"
#include "network/StringBodySource.h"
#include "tests/diskformats/AdvCheckCounts.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/SecretWatch.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

// Decides the disk class, the credentials and the request object that Raw() returns.
enum class Api { S3, Swift };

std::string ApiName(const ::testing::TestParamInfo<Api>& info) { return info.param == Api::S3 ? "S3" : "Swift"; }

struct DiskSettings {
    GlobalConfig service;
    BucketConfig bucket;
    // The owner pointer leads back into this same object, so it must not be copied or moved after
    // construction.
    DiskSettings() { bucket.owner = &service; }
};

// Listing callback that keeps the names only. The out pointer must be a vector of strings; true is
// returned for each object because the tests want the complete list.
bool CollectName(FoundObjectType, const char* name, int64_t, int64_t, const char*, void* out) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(name);
    return true;
}

// Hash of the plain content, to compare with the MD5 a directory entry reports, also on encrypted
// disks.
std::string Md5Hex(const std::string& data) {
    MD5Helper md5;
    md5.UpdateHash(data.data(), int64_t(data.size()));
    return md5.FinalizeHashHex().GetString();
}

// Repeatable content without storing it: the same size and seed give the same bytes. Seed 1 starts
// with 17, 148, 23 (2 * 131 + 17 = 279, cut to one byte). The shifted term adds one every 512
// bytes, so byte 512 is 18 and not 17 again. Without it the data would repeat every 256 bytes and
// blocks would look alike to a delta update.
std::string Bytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = char((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    return out;
}

class AdvWriteSwiftTest : public SwiftTest, public ::testing::WithParamInterface<Api> {
protected:
    void SetUp() override {
        SwiftTest::SetUp();
        if (GetParam() == Api::Swift) {
            container_ = ("ovkd2-us-" + std::to_string(getpid()) + "-" + bucket_).substr(0, 60);
            // Goes through Raw(), which also creates ov_ for the later clean-up.
            Raw().CreateAndSetBucket(container_.c_str(), "US");
        }
    }
    void TearDown() override {
        // Disks are released while their container still exists.
        disks_.clear();
        if (!container_.empty()) {
            try {
                // container_ is filled only in the Swift run, and SetUp has called Raw() by then,
                // so ov_ is set here.
                ov_->DeleteBucketAndContents(container_.c_str());
            } catch (const KDException& e) {
                ADD_FAILURE() << "cleanup: " << e.message.GetString();
            }
        }
        SwiftTest::TearDown();
    }

    // The bucket as the disks see it, without the format.
    BaseStorageRequest& Raw() {
        // The S3 run borrows the request of the base fixture. The Swift run builds its own on the
        // first call and returns the same object afterwards.
        if (GetParam() == Api::S3) return request_;
        if (!ov_) {
            ov_ = std::make_unique<OVRequest>();
            ov_->SetLoginInfo(KDTestSwift::Get().StorageUrl().c_str(), Token().c_str(), false);
        }
        return *ov_;
    }
    const std::string& Token() {
        if (token_.empty()) token_ = KDTestSwift::Get().AuthToken();
        return token_;
    }
    // Lists what is really stored, past the disks and their caches. An empty prefix gives the
    // whole bucket.
    std::vector<std::string> Objects(const char* prefix = "") {
        std::vector<std::string> names;
        Raw().GetObjectListCB(prefix, CollectName, &names, nullptr, 0, nullptr);
        return names;
    }

    // A disk of this test's bucket with a cache folder of its own.
    KelvorDiskAdv& Disk(const std::string& cacheName, const char* password = "", int archiveFlag = 0,
                        std::shared_ptr<KDClock> clock = KDClock::System()) {
        // Built on the heap because the disk receives a pointer to the bucket settings. Moving the
        // unique_ptr into the list later does not move the settings themselves.
        auto settings = std::make_unique<DiskSettings>();
        const KDTestSwift& swift = KDTestSwift::Get();
        settings->service.cacheDirectory.Set((dir_.Path() + "/" + cacheName + "/").c_str());
        settings->bucket.bucketName.Set(GetParam() == Api::Swift ? container_.c_str() : bucket_.c_str());
        settings->bucket.cacheCheckInterval.Set(-1);
        settings->bucket.encryptionKey.Set(password);
        settings->bucket.archiveFlag.Set(archiveFlag);
        // Applies only where a derived fixture has set plusHost_. Both plusHost_ and plusFallback_
        // are read at this moment, so changing them affects disks made afterwards and not existing
        // ones.
        if (!plusHost_.empty()) {
            settings->service.loginTicket.Set("ticket");
            settings->bucket.plusServer.Set(plusHost_.c_str());
            settings->bucket.backendBucketID.Set("17");
            settings->bucket.plusFallback.Set(plusFallback_);
        }
        if (GetParam() == Api::Swift) {
            // Replaces the ticket that the plus-server block may just have set, so this assignment
            // has to come second.
            settings->service.loginTicket.Set(Token().c_str());
            settings->bucket.accessKey.Set(swift.StorageUrl().c_str());
        } else {
            settings->service.amazonAccounts.PutRear(
                ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
            settings->bucket.accessKey.Set(swift.S3AccessKey().c_str());
        }
        std::unique_ptr<KelvorDiskAdv> disk;
        if (GetParam() == Api::S3)
            disk = std::make_unique<KelvorDiskAdvS3>(std::move(clock));
        else
            disk = std::make_unique<KelvorDiskAdvOV>(std::move(clock));
        // Configured while both objects are still local. If this throws, the disk is destroyed
        // before its settings, because it was declared after them.
        disk->SetInitialConfiguration(&settings->bucket, nullptr, nullptr);
        settings_.push_back(std::move(settings));
        disks_.push_back(std::move(disk));
        return *disks_.back();
    }

    // Writes the string as a whole file and lets exceptions through, so callers can check for a
    // failed write.
    static void Write(KelvorDiskAdv& disk, const char* path, const std::string& data) {
        StringBodySource source(data.data(), int64_t(data.size()));
        disk.WriteFile(path, int64_t(data.size()), ReadStringBody, &source, false, false, nullptr, nullptr, nullptr, 0,
                       nullptr);
    }
    // Returns the content as the disk delivers it, after any decryption.
    static std::string Read(KelvorDiskAdv& disk, const char* path) {
        ReadSink sink;
        disk.ReadFile(path, SinkData, &sink, false, true, 0);
        return sink.data;
    }
    // Every file below path (recursively), path -> content, read through disk.
    void ReadTree(KelvorDiskAdv& disk, const std::string& path, std::map<std::string, std::string>& out) {
        // The list is released by DeleteDirectoryList, so the pointer carries that function as its
        // deleter.
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(disk.GetDirectoryListing(path.c_str(), nullptr),
                                                                      DeleteDirectoryList);
        // A failed assertion leaves only this call; the callers further up in the recursion carry
        // on with their remaining entries.
        ASSERT_TRUE(list) << path;
        for (DirectoryEntry* entry : list->Walk()) {
            // Folders are followed but not recorded, so an empty folder leaves no trace in the
            // map.
            if (entry->isDirectory)
                ReadTree(disk, entry->path, out);
            else
                out[entry->path] = Read(disk, entry->path);
        }
    }

    KDTestTempDir dir_;
    std::string plusHost_;       // the plus-server stand-in, empty: none
    bool plusFallback_ = false;  // "plusFallback" of the disks made
    std::string container_;
    std::string token_;
    std::unique_ptr<OVRequest> ov_;
    // Declared before the disks, so that it is destroyed after them.
    std::vector<std::unique_ptr<DiskSettings>> settings_;
    std::vector<std::unique_ptr<KelvorDiskAdv>> disks_;
};

TEST_P(AdvWriteSwiftTest, WritesOverwritesArchivesAndASecondDiskReadsEverything) {
    // The archive flag is set on the writing disk only. The second disk below reads the archive
    // without it.
    KelvorDiskAdv& disk = Disk("one", "", 3);
    disk.CreateDirectory("/docs", 0);
    std::map<std::string, std::string> written;
    written["/docs/a.txt"] = Bytes(300000, 1);
    written["/docs/empty"] = "";
    written["/top.bin"] = Bytes(70000, 2);
    for (const auto& [path, data] : written) Write(disk, path.c_str(), data);
    // Copied before the map entry is replaced, as the old content is needed to check the archive.
    const std::string first = written["/docs/a.txt"];
    written["/docs/a.txt"] = Bytes(123457, 3);
    Write(disk, "/docs/a.txt", written["/docs/a.txt"]);

    // The old content stays, named by the archived version's pointer.
    EXPECT_EQ(Objects("FILES/").size(), written.size() + 1);
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry("/docs/a.txt"));
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry->GetHexMD5(), Md5Hex(written["/docs/a.txt"]).c_str());

    KelvorDiskAdv& other = Disk("two");
    std::map<std::string, std::string> read;
    ReadTree(other, "", read);
    std::string archived;
    for (auto it = read.begin(); it != read.end();) {
        // The archived version appears in the tree as well. It is taken out here so that the rest
        // can be compared with what was written, the empty file included.
        if (it->first.rfind("/~VersionArchive/", 0) == 0) {
            archived = it->second;
            // erase returns the next position; stepping on from the removed element would be
            // invalid.
            it = read.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(read, written);
    EXPECT_EQ(archived, first);
}

TEST_P(AdvWriteSwiftTest, DirectoryMoveRewritesOnePointerAndDeletesLeaveNothing) {
    KelvorDiskAdv& disk = Disk("one");
    disk.CreateDirectory("/src", 0);
    disk.CreateDirectory("/src/sub", 0);
    // Size and seed depend on the number, so f3 is Bytes(1003, 3) and a mix-up between files would
    // show.
    for (int i = 0; i < 5; ++i) Write(disk, ("/src/sub/f" + std::to_string(i)).c_str(), Bytes(1000 + i, i));
    const auto before = Objects();
    disk.CopyMovePath("/src", "/moved", false, true, false, 0);
    const auto after = Objects();
    // An equal count together with one new name means that one object went and one came. The files
    // below the folder kept their object names, although their paths changed.
    ASSERT_EQ(after.size(), before.size());
    size_t differing = 0;
    // The comparison gives 0 or 1, so this counts the names that were not there before the move.
    for (const auto& name : after) differing += std::find(before.begin(), before.end(), name) == before.end();
    EXPECT_EQ(differing, 1u);
    KelvorDiskAdv& other = Disk("two");
    // Read by a disk with an empty cache, so the new path has to be found through the store and
    // not through what the moving disk remembers.
    EXPECT_EQ(Read(other, "/moved/sub/f3"), Bytes(1003, 3));
    disk.Delete("/moved", 0, nullptr);
    const auto left = Objects();
    // Root pointer and key object may stay, but neither has to. Anything else is a leftover of the
    // delete.
    for (const auto& name : left) EXPECT_TRUE(name == "0.dir" || name == "0.key") << name;
}

TEST_P(AdvWriteSwiftTest, EncryptedDiskKeepsContentAndNamesUnreadableWithoutTheKey) {
    KelvorDiskAdv& owner = Disk("owner");
    // The password is set through a disk that opened the bucket without one. The disks that follow
    // open it with the new key.
    owner.SetBucketPassword("", "secret", true, nullptr);
    KelvorDiskAdv& disk = Disk("one", "secret");
    // The readable start gives the test a phrase to look for in the stored bytes, and the
    // generated rest makes the file longer.
    const std::string data = "plain words that must not be stored as they are " + Bytes(5000, 9);
    disk.CreateDirectory("/hidden-folder", 0);
    Write(disk, "/hidden-folder/visible-name.txt", data);
    // Searches all object names, pointers and contents alike, for both the folder name and the
    // file name.
    for (const auto& name : Objects()) {
        EXPECT_EQ(name.find("hidden-folder"), std::string::npos) << name;
        EXPECT_EQ(name.find("visible-name"), std::string::npos) << name;
    }
    const auto contents = Objects("FILES/");
    ASSERT_EQ(contents.size(), 1u);
    ReadSink raw;
    // Read without the disk, so the bytes arrive as they are stored and nothing decrypts them.
    Raw().ReadFile(contents[0].c_str(), SinkData, SinkHeaders, &raw, 0);
    EXPECT_EQ(raw.data.find("plain words"), std::string::npos);
    EXPECT_NE(raw.data, data);
    // The data must be readable for a disk that has only the password and an empty cache.
    KelvorDiskAdv& other = Disk("two", "secret");
    EXPECT_EQ(Read(other, "/hidden-folder/visible-name.txt"), data);
}

// A tree written by the disk checks clean; broken behind its back by plain
// S3 requests (a content object deleted, a pointer duplicated, a pointer
// deleted) it is repaired, and the next check finds it whole.
TEST_P(AdvWriteSwiftTest, ConsistencyCheckFindsAWrittenTreeWholeAndRepairsABrokenOne) {
    // Checks run ten minutes from now, so that everything written so far counts as settled.
    const auto checkLater = [&](const std::string& cacheName) {
        // The clock is set 600 seconds ahead. Each check uses a new cache name, so it judges the
        // store and not what an earlier disk remembers.
        return RunCheck(Disk(cacheName, "", 0, ClockAhead(600)));
    };
    // Copies the marker into a string because the entry is freed on return. A missing entry gives
    // an empty string, which the assertion below catches.
    const auto markerOf = [](KelvorDiskAdv& disk, const char* path) {
        std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path));
        return std::string(entry && entry->marker ? entry->marker : "");
    };
    const std::string bucket = GetParam() == Api::Swift ? container_ : bucket_;
    // Works on the store directly, past the disk's caches. The Swift run is damaged this way as
    // well, with its container addressed as a bucket.
    const auto s3 = [&](const std::string& method, const std::string& key, const std::string& body = {}) {
        return KDTestSwift::Get().S3(method, "/" + bucket + "/" + key, body).status;
    };
    // Returns the first object name with this prefix, or an empty string if there is none.
    const auto named = [&](const std::string& prefix) {
        for (const std::string& name : Objects())
            if (name.rfind(prefix, 0) == 0) return name;
        return std::string();
    };

    KelvorDiskAdv& disk = Disk("writer");
    disk.CreateDirectory("/docs", 0);
    Write(disk, "/docs/a.txt", "alpha");
    Write(disk, "/docs/b.txt", "bravo");
    Write(disk, "/c.txt", "charlie");
    // The last two counts fit the tree: three files, and two directories with the root included.
    EXPECT_EQ(checkLater("check1"), (CheckCounts{0, 0, 3, 2}));

    // Markers are read before the damage, since the object names used below are built from them.
    const std::string a = markerOf(disk, "/docs/a.txt");
    const std::string b = markerOf(disk, "/docs/b.txt");
    const std::string c = markerOf(disk, "/c.txt");
    const std::string docs = markerOf(disk, "/docs");
    ASSERT_FALSE(a.empty() || b.empty() || c.empty() || docs.empty());
    // Content of a.txt gone: its pointer hangs.
    EXPECT_EQ(s3("DELETE", "FILES/" + a + "/0"), 204);
    // c.txt's pointer copied under another name: one marker, two pointers.
    EXPECT_EQ(s3("PUT", "ROOT/" + c + "/file/c-copy.txt/7/0", "0123456789abcdef"), 200);
    // b.txt's pointer gone: nothing links its content.
    const std::string bPointer = named(docs + "/" + b + "/");
    // With an empty key the request below would go to the bucket itself instead of to one object.
    ASSERT_FALSE(bPointer.empty());
    EXPECT_EQ(s3("DELETE", bPointer), 204);

    // Three things were broken, and three are counted. Two files are left: c.txt and the rescued
    // b.txt.
    EXPECT_EQ(checkLater("check2"), (CheckCounts{0, 3, 2, 2}));
    const std::vector<std::string> names = Objects();
    // One of the two pointers has to go. The test accepts either of them as the survivor.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const std::string& n) { return n.rfind("ROOT/" + c + "/", 0) == 0; }),
              1);
    // With its content gone a.txt cannot be restored, so the repair removes the hanging pointer.
    EXPECT_TRUE(named(docs + "/" + a + "/").empty());
    // The file name was part of the deleted pointer, so the rescued content is filed under its
    // marker instead.
    EXPECT_EQ(Read(Disk("reader"), ("/lost and found/" + b).c_str()), "bravo");
    // Nothing is left to repair. There is one directory more than before, the lost and found
    // folder.
    EXPECT_EQ(checkLater("check3"), (CheckCounts{0, 0, 2, 3}));
}

// Runs the tests of this fixture once through each API.
INSTANTIATE_TEST_SUITE_P(BothApis, AdvWriteSwiftTest, ::testing::Values(Api::S3, Api::Swift), ApiName);

// Delta updates through the plus-server stand-in, which replays the signed
// storage requests against the local store (S3 API).
class AdvPlusServerSwiftTest : public AdvWriteSwiftTest {
protected:
    // The base comes first. plusHost_ is set before a test body runs, so all disks made in these
    // tests use the plus server. The block size of 4096 bytes given here is the one the delta test
    // depends on.
    void SetUp() override {
        AdvWriteSwiftTest::SetUp();
        const KDTestSwift& swift = KDTestSwift::Get();
        KDTestPeerOptions options;
        options.stateJson = "{\"storage_host\": " + KDTestJson::Quote(swift.S3Host()) +
                            ", \"ca_file\": " + KDTestJson::Quote(swift.CaFile()) + ", \"block_size\": 4096}";
        peer_ = std::make_unique<KDTestPeer>("plusserver", options);
        plusHost_ = peer_->Host();
    }
    // The base releases the disks first, so none of them outlives the server it talks to.
    void TearDown() override {
        AdvWriteSwiftTest::TearDown();
        peer_.reset();
    }
    // The stand-in's operations so far ("startupdate", "updatefile", ...).
    std::vector<std::string> PlusOperations() {
        // Reads the log anew on each call and keeps its order.
        std::vector<std::string> out;
        const KDTestJson log = peer_->Control("GET", "/log")["log"];
        for (size_t i = 0; i < log.Size(); ++i) out.push_back(log[i]["op"].AsString());
        return out;
    }
    // The stand-in's log as text, for failure messages.
    std::string Log() {
        std::string text;
        const KDTestJson log = peer_->Control("GET", "/log")["log"];
        for (size_t i = 0; i < log.Size(); ++i)
            for (const auto& [name, value] : log[i].Members())
                text += (name == "op" ? "\n" : " ") + name + "=" + value.AsString() + std::to_string(value.AsInt());
        return text;
    }
    // Looks through the log of the whole test, so a single check at the end of a test covers all
    // its cases.
    bool Did(const char* op) {
        const auto ops = PlusOperations();
        return std::find(ops.begin(), ops.end(), op) != ops.end();
    }
    void FailStartUpdate(const std::string& response) { FailRoute("/kelvortools/startupdate", response); }
    void FailRoute(const std::string& route, const std::string& response) {
        // The response is pasted in as JSON text and must therefore be a complete object, not a
        // plain string.
        peer_->Script(R"({"path": ")" + route + R"(", "responses": [)" + response + "]}");
    }
    // The key under which the stand-in holds a partial upload of path.
    std::string ResumeKey(const char* path) {
        // For S3 the key is the bucket followed by the encoded path, "/bucket/path". The Swift key
        // comes from the request class, so it follows that class's own form.
        if (GetParam() == Api::S3)
            return "/" + bucket_ + "/" + URLEncode(path, true, true, kURLSafeGeneral, kURLHexLower).GetString();
        // Called for its side effect: it creates ov_, which the next line uses.
        Raw();
        return ov_->GetRequestPath(path, true).GetString();
    }
    // Holds the first bytes of a size-byte upload of path, with crypt data.
    void HoldResume(const char* path, int64_t size, const std::string& held, const std::string& cryptType = "",
                    const std::string& cryptSalt = "") {
        // The bucket id is the one Disk() puts into the settings. The held bytes go as base64
        // because JSON text cannot carry raw binary data.
        peer_->Control("POST", "/resume",
                       "{\"bucketid\": \"17\", \"key\": " + KDTestJson::Quote(ResumeKey(path)) +
                           ", \"size\": " + std::to_string(size) +
                           ", \"data_base64\": " + KDTestJson::Quote(KDTestCrypto::Base64(held)) + ", \"crypttype\": " +
                           KDTestJson::Quote(cryptType) + ", \"cryptsalt\": " + KDTestJson::Quote(cryptSalt) + "}");
    }
    // The offsets of the stand-in's operations of one kind, in order.
    std::vector<int64_t> Offsets(const char* op) {
        // Filters the log by operation, so the last element is the offset of the most recent one.
        std::vector<int64_t> out;
        const KDTestJson log = peer_->Control("GET", "/log")["log"];
        for (size_t i = 0; i < log.Size(); ++i)
            if (log[i]["op"].AsString() == op) out.push_back(log[i]["offset"].AsInt());
        return out;
    }
    // The stored content object of a disk holding one file, with its crypt
    // header values (matched without case: Swift capitalises the names).
    struct StoredContent {
        // The two crypt values stay empty when the object has no such header, as on a disk without
        // a password.
        std::string name, bytes, cryptType, cryptSalt;
    };
    StoredContent OnlyContent() {
        StoredContent out;
        const auto contents = Objects("FILES/");
        // With none or several content objects it is unclear which one is meant, so a failure is
        // recorded and the result stays blank.
        if (contents.size() != 1) {
            ADD_FAILURE() << contents.size() << " content objects";
            return out;
        }
        out.name = contents[0];
        ReadSink raw;
        Raw().ReadFile(out.name.c_str(), SinkData, SinkHeaders, &raw, 0);
        out.bytes = raw.data;
        std::string headers = Raw().GetFileHeaders(out.name.c_str()).GetString();
        size_t at = 0;
        // Walks through the header block line by line. The last line may lack its line break, and
        // a carriage return at the end is cut off so that it does not become part of a value.
        while (at < headers.size()) {
            size_t end = headers.find('\n', at);
            if (end == std::string::npos) end = headers.size();
            std::string line = headers.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            // A line without a colon, such as an HTTP status line, holds no header.
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // The cast is needed because tolower is undefined for negative values, which a plain
            // char can have.
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
            // Only the end of the name is compared, because the part before it differs between the
            // APIs. A salt header ends in "-salt" and so cannot match the first test.
            if (name.ends_with("-meta-crypt")) out.cryptType = value;
            if (name.ends_with("-meta-crypt-salt")) out.cryptSalt = value;
        }
        return out;
    }
    // A crypt value made with a key this disk does not have.
    static std::string ForeignCryptType() {
        // Has the same form as a real value, the prefix followed by a key hash, so it differs from
        // the disk's own value in the key and not in the format.
        const char* old = "an earlier password";
        return std::string("aes_salted_") + KeyManager::KeyHash(0x5eed1234u, old, strlen(old), false).GetString();
    }

    // At 4096 bytes a block this makes 366 full blocks and a rest of 864 bytes, so a single
    // changed block is a small part of it.
    const std::string stored_ = Bytes(1500000, 5);
    std::unique_ptr<KDTestPeer> peer_;
};

TEST_P(AdvPlusServerSwiftTest, DeltaUpdateSendsOnlyTheChangeAndKeepsTheFormat) {
    KelvorDiskAdv& disk = Disk("one");
    // Gives the update something to work on: the delta is taken against this stored version.
    Write(disk, "/big", stored_);
    std::string changed = stored_;
    // Twelve bytes replace twelve, so the later blocks do not shift. Offset 700000 lies in the
    // block from 696320 to 700415, and the change ends at 700011, still inside it.
    changed.replace(700000, 12, "changed here");
    int64_t sent = 0;
    StringBodySource source(changed.data(), int64_t(changed.size()));
    disk.WriteFile("/big", int64_t(changed.size()), ReadStringBody, &source, false, false, nullptr, &sent, nullptr, 0,
                   nullptr);
    EXPECT_TRUE(Did("updatefile"));
    // One changed block is 4096 bytes. The limit leaves room for more than that but is far below
    // the 1500000 bytes of a full upload.
    EXPECT_LT(sent, 100000);
    // The old content is gone, as archiving is off for this disk.
    EXPECT_EQ(Objects("FILES/").size(), 1u);
    KelvorDiskAdv& other = Disk("two");
    EXPECT_EQ(Read(other, "/big"), changed);
    std::unique_ptr<DirectoryEntry> entry(other.GetDirectoryEntry("/big"));
    // The entry must carry the hash of the whole new file, although only a part of it was sent.
    EXPECT_STREQ(entry->GetHexMD5(), Md5Hex(changed).c_str());
}

TEST_P(AdvPlusServerSwiftTest, UnchangedContentKeepsPointerAndContentAndAppliesAttributes) {
    KelvorDiskAdv& disk = Disk("one");
    Write(disk, "/big", stored_);
    const auto before = Objects("FILES/");
    CStr attributes;
    // Name and value are separated and ended by zero bytes: 4 + 1 + 5 + 1 = 11, where the last one
    // is the literal's own terminator. The literal is split because "\033" in one piece would be
    // read as a single octal character. The length is given since the text contains a zero byte.
    attributes.CoreAddChars(
        "mode\0"
        "33261",
        11);
    StringBodySource source(stored_.data(), int64_t(stored_.size()));
    disk.WriteFile("/big", int64_t(stored_.size()), ReadStringBody, &source, false, false, &attributes, nullptr,
                   nullptr, 0, nullptr);
    // The content object keeps its name, so the new attributes were stored without replacing it.
    EXPECT_EQ(Objects("FILES/"), before);
    KelvorDiskAdv& other = Disk("two");
    std::unique_ptr<DirectoryEntry> entry(other.GetDirectoryEntry("/big"));
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry->GetAttribute("mode"), "33261");
    EXPECT_EQ(Read(other, "/big"), stored_);
}

// A failing plus server gives a plain upload and a warning line with
// "plusFallback" on, and fails the write, changing nothing, with it off.
TEST_P(AdvPlusServerSwiftTest, FailuresOfTheUpdateServerFallBackOrFailAsConfigured) {
    // The field writes tells whether the new content must arrive, and warns whether the fall-back
    // line must be logged. They are separate because a declined update uploads normally without a
    // warning.
    struct Case {
        const char* name;
        std::string response;
        bool fallback;
        bool writes;
        bool warns;
    };
    // Status 403 counts as a refusal and leads to a plain upload even with the fall-back off.
    // Status 500 and 404 are failures, and so are a cut-off answer and a closed connection; these
    // follow the setting.
    const Case cases[] = {
        {"declined", R"({"status": 403, "times": -1})", false, true, false},
        {"500 with fall-back", R"({"status": 500, "times": -1})", true, true, true},
        {"500 without fall-back", R"({"status": 500, "times": -1})", false, false, false},
        {"404 without fall-back", R"({"status": 404, "times": -1})", false, false, false},
        {"truncated answer with fall-back", R"({"pass": true, "close_after": 10, "times": -1})", true, true, true},
        {"no answer with fall-back", R"({"action": "close", "times": -1})", true, true, true},
    };
    const char* warning = "Block-level file update failed (falling back to normal upload)";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // Removes the failure of the previous case, so that the first write below succeeds.
        peer_->ClearScript();
        // Must be set before the disk is made, because Disk() copies it into the settings.
        plusFallback_ = c.fallback;
        KelvorDiskAdv& disk = Disk("w" + std::to_string(n));
        const std::string path = "/f" + std::to_string(n);
        Write(disk, path.c_str(), stored_);
        // Scripted after the first write, so that only the overwrite meets the failing server.
        FailStartUpdate(c.response);
        // The seeds 51 to 56 differ from one another and from the 5 of stored_, so content left
        // from another case would be noticed.
        const std::string next = Bytes(1500000, 50 + n);
        // Opened for each case, so a warning from an earlier one is not found again.
        SecretWatch watch;  // records the debug lines at level 5
        const auto failure = CaughtException([&] { Write(disk, path.c_str(), next); });
        EXPECT_EQ(!failure, c.writes) << (failure ? failure->message.GetString() : "");
        EXPECT_EQ(watch.Everything().find(warning) != std::string::npos, c.warns);
        KelvorDiskAdv& other = Disk("r" + std::to_string(n));
        // After a failed write the old content must still be complete for a disk with an empty
        // cache.
        EXPECT_EQ(Read(other, path.c_str()), c.writes ? next : stored_);
    }
    // In no case did the update get past its start, so the new contents above arrived by normal
    // upload.
    EXPECT_FALSE(Did("updatefile"));
}

TEST_P(AdvPlusServerSwiftTest, FailuresOfTheResumeServerFallBackOrFailAsConfigured) {
    // 5 MiB for a path that does not exist yet, so there is no stored version to update and the
    // write takes the resume route.
    const std::string data = Bytes(5 << 20, 21);
    const char* warning = "Resume server unavailable (falling back to normal upload)";
    for (bool fallback : {true, false}) {
        SCOPED_TRACE(fallback);
        plusFallback_ = fallback;
        FailRoute("/kelvortools/startresume", R"({"status": 500, "times": -1})");
        KelvorDiskAdv& disk = Disk(fallback ? "on" : "off");
        const std::string path = fallback ? "/on" : "/off";
        SecretWatch watch;
        const auto failure = CaughtException([&] { Write(disk, path.c_str(), data); });
        EXPECT_EQ(!failure, fallback) << (failure ? failure->message.GetString() : "");
        EXPECT_EQ(watch.Everything().find(warning) != std::string::npos, fallback);
        // Looked up by a new disk, so an entry that exists only in the writer's cache would not
        // count.
        std::unique_ptr<DirectoryEntry> entry(Disk(fallback ? "on2" : "off2").GetDirectoryEntry(path.c_str()));
        EXPECT_EQ(bool(entry), fallback);
    }
    EXPECT_FALSE(Did("resumeupload"));
    // The one object belongs to "/on", which was written by the fall-back.
    EXPECT_EQ(Objects("FILES/").size(), 1u) << "the failed write left no content behind";
}

// An encrypted upload resumed where it stopped goes on with the key hash and
// salt of the bytes already held, so the joined object decrypts as a whole.
TEST_P(AdvPlusServerSwiftTest, EncryptedResumeReusesTheStoredCryptData) {
    Disk("owner").SetBucketPassword("", "secret", true, nullptr);
    KelvorDiskAdv& disk = Disk("one", "secret");
    const std::string data = Bytes(6 << 20, 13);
    // A real upload supplies encrypted bytes together with the key hash and salt that belong to
    // them.
    Write(disk, "/first", data);
    const StoredContent first = OnlyContent();
    // Encryption must not change the length, because the test uses the same offsets in the plain
    // and in the stored bytes.
    ASSERT_EQ(first.bytes.size(), data.size());
    ASSERT_EQ(first.cryptType.rfind("aes_salted_", 0), 0u) << first.cryptType;
    ASSERT_FALSE(first.cryptSalt.empty());
    // Removes the first content object, so that the next OnlyContent() call finds just the resumed
    // one.
    disk.Delete("/first", 0, nullptr);

    // What an interrupted upload of the same bytes under another name left.
    const size_t heldSize = 2 << 20;
    // The held part is cut from the encrypted bytes, not from the plain ones, and comes with the
    // crypt data it was made with.
    HoldResume("/second", int64_t(data.size()), first.bytes.substr(0, heldSize), first.cryptType, first.cryptSalt);
    int64_t sent = 0;
    StringBodySource source(data.data(), int64_t(data.size()));
    const auto failure = CaughtException([&] {
        disk.WriteFile("/second", int64_t(data.size()), ReadStringBody, &source, false, false, nullptr, &sent, nullptr,
                       0, nullptr);
    });
    ASSERT_FALSE(failure) << failure->code << " " << failure->message.GetString() << Log();
    // The last offset is taken because the first upload may have logged resume operations too.
    EXPECT_EQ(Offsets("resumeupload").back(), int64_t(heldSize));
    // 6291456 - 2097152 = 4194304 bytes: what the server already holds is not sent again.
    EXPECT_EQ(sent, int64_t(data.size() - heldSize));
    const StoredContent second = OnlyContent();
    EXPECT_EQ(second.cryptType, first.cryptType);
    EXPECT_EQ(second.cryptSalt, first.cryptSalt);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(second.bytes == first.bytes) << "same key, salt and bytes give the same stored object";
    KelvorDiskAdv& other = Disk("two", "secret");
    EXPECT_EQ(Read(other, "/second"), data);
    std::unique_ptr<DirectoryEntry> entry(other.GetDirectoryEntry("/second"));
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry->GetHexMD5(), Md5Hex(data).c_str()) << "md5 of the plain bytes";
}

// Crypt data of a key the disk no longer uses (or of an encrypted object on
// a disk without a key) must not be reused: the update or the resume is
// dropped and the whole file goes up under the disk's own key.
TEST_P(AdvPlusServerSwiftTest, AStoredKeyThatNoLongerMatchesTurnsUpdateAndResumeOff) {
    struct Case {
        const char* name;
        const char* password;
        std::string storedCrypt;
    };
    // The cases cover the ways to disagree: a key where the disk has none, a different key, and no
    // key where the disk has one.
    const Case cases[] = {
        {"plain disk, encrypted object", "", ForeignCryptType()},
        {"encrypted disk, other key", "secret", ForeignCryptType()},
        {"encrypted disk, plain object", "secret", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // The bucket has no password during the first case. Setting it here, once, lets the other
        // two cases open the bucket as encrypted.
        if (n == 2) Disk("owner").SetBucketPassword("", "secret", true, nullptr);  // the plain case came first
        KelvorDiskAdv& disk = Disk("w" + std::to_string(n), c.password);
        const std::string name = "/u" + std::to_string(n);
        Write(disk, name.c_str(), stored_);
        // Set after the first write, so the overwrite below is the one that is told of the foreign
        // crypt data.
        peer_->SetState("{\"crypttype\": " + KDTestJson::Quote(c.storedCrypt) + ", \"cryptsalt\": \"0123abcd\"}");
        const std::string next = Bytes(1500000, 70 + n);
        int64_t sent = 0;
        StringBodySource source(next.data(), int64_t(next.size()));
        auto failure = CaughtException([&] {
            disk.WriteFile(name.c_str(), int64_t(next.size()), ReadStringBody, &source, false, false, nullptr, &sent,
                           nullptr, 0, nullptr);
        });
        ASSERT_FALSE(failure) << failure->code << " " << failure->message.GetString() << Log();
        // A delta would have sent less. The full size proves that the stored version was not used.
        EXPECT_EQ(sent, int64_t(next.size())) << "a whole upload";
        EXPECT_EQ(Read(Disk("r" + std::to_string(n), c.password), name.c_str()), next);

        // A new name, so that this second half tests the resume and not another update.
        const std::string resumed = "/r" + std::to_string(n);
        const std::string data = Bytes(5 << 20, 90 + n);
        // The held 1 MiB consists of the letter 'h' and not of the real start of the file, so
        // reusing it would also spoil the content read back below.
        HoldResume(resumed.c_str(), int64_t(data.size()), std::string(1 << 20, 'h'), c.storedCrypt, "0123abcd");
        failure = CaughtException([&] { Write(disk, resumed.c_str(), data); });
        ASSERT_FALSE(failure) << failure->code << " " << failure->message.GetString() << Log();
        // An offset of 0 means the upload began again at the first byte.
        EXPECT_EQ(Offsets("resumeupload").back(), 0) << "nothing held is reused";
        EXPECT_EQ(Read(Disk("q" + std::to_string(n), c.password), resumed.c_str()), data);
    }
    EXPECT_FALSE(Did("updatefile"));
    const auto ops = PlusOperations();
    // One request per case: the server was asked for its version and the crypt data was compared,
    // but no delta followed.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "startupdate"), 3) << "asked, then dropped";
}

TEST_P(AdvPlusServerSwiftTest, InterruptedUploadIsResumedWhereItStopped) {
    KelvorDiskAdv& disk = Disk("one");
    const std::string data = Bytes(6 << 20, 8);
    // The true first 2 MiB of the file, so that the joined result can equal the whole.
    const std::string held = data.substr(0, 2 << 20);
    HoldResume("/big", int64_t(data.size()), held);
    int64_t sent = 0;
    StringBodySource source(data.data(), int64_t(data.size()));
    const auto failure = CaughtException([&] {
        disk.WriteFile("/big", int64_t(data.size()), ReadStringBody, &source, false, false, nullptr, &sent, nullptr, 0,
                       nullptr);
    });
    ASSERT_FALSE(failure) << failure->code << " " << failure->message.GetString() << Log();
    EXPECT_TRUE(Did("resumeupload"));
    // At most 4194304 + 4096 bytes, which allows one block to be sent a second time at the joint.
    EXPECT_LE(sent, int64_t(data.size() - held.size()) + 4096);
    KelvorDiskAdv& other = Disk("two");
    EXPECT_EQ(Read(other, "/big"), data);
    std::unique_ptr<DirectoryEntry> entry(other.GetDirectoryEntry("/big"));
    // The hash covers the held part as well, although this write did not send it.
    EXPECT_STREQ(entry->GetHexMD5(), Md5Hex(data).c_str());

    // Nothing held: the whole file goes through the resume route.
    const std::string fresh = Bytes(6 << 20, 11);
    Write(disk, "/big", fresh);
    // A third disk with an empty cache has to see the replacement and not the resumed content from
    // before.
    EXPECT_EQ(Read(Disk("three"), "/big"), fresh);
}

// Only the tests defined for this fixture run here. Those of AdvWriteSwiftTest are not repeated
// with a plus server.
INSTANTIATE_TEST_SUITE_P(BothApis, AdvPlusServerSwiftTest, ::testing::Values(Api::S3, Api::Swift), ApiName);

}  // namespace
