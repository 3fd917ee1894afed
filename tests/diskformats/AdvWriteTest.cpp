// What the advanced format writes for each change, request by request, on the
// in-memory store: copy-on-write file versions, archived versions, attribute
// pushes, one-pointer moves, copies and imports, and what a failure at any
// request leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "diskformats/AdvObjectName.h"
#include "foundation/KDException.h"
#include "foundation/MD5Helper.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// regex_match has to cover the whole text, not a part of it, so a pattern whose tail may vary must
// end in ".*", and one without it also proves that nothing follows.
bool Matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

std::string Md5Hex(const std::string& data) {
    MD5Helper md5;
    md5.UpdateHash(data.data(), int64_t(data.size()));
    return md5.FinalizeHashHex().GetString();
}

// Builds the flat attribute text: each name and each value is followed by its own NUL, which is
// why 1 is added to both lengths. {"uid", "7"} becomes the six bytes u, i, d, NUL, 7, NUL. Lengths
// come from strlen, so neither part can hold a NUL itself.
CStr Attributes(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    CStr text;
    for (const auto& [name, value] : pairs) {
        text.CoreAddChars(name, unsigned(strlen(name)) + 1);
        text.CoreAddChars(value, unsigned(strlen(value)) + 1);
    }
    return text;
}

// A marker is 32 lowercase hex digits. The constant is a char array, so a pattern must start from
// a std::string before it can be joined with +.
constexpr char kMarker[] = "[0-9a-f]{32}";

// Puts the line break before each line, so the list starts on a row of its own when it is streamed
// after a failed assertion.
std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "\n  " + line;
    return out;
}

}  // namespace

class AdvWriteTest : public AdvDiskFixture {
protected:
    // Lists the root once so the next requests are the change's own.
    void Prime() {
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> root(Disk().GetDirectoryListing("", nullptr),
                                                                      DeleteDirectoryList);
        store.ClearLog();
    }
    // Returns the name of the object that stands for the path in its directory, or an empty string
    // if there is no such entry. The name carries size and attributes, so a test that expects the
    // old pointer to be deleted must ask for it before the change.
    std::string Pointer(const char* path) {
        auto entry = Entry(Disk(), path);
        return entry ? Disk().GetObjectNameFromEntry(*entry).GetString() : std::string();
    }
    // Returns the name of the object holding the file's bytes, built from the entry's marker and
    // the index 0, or an empty string if the path does not exist. It depends on the marker, not on
    // the path, so it stays the same when a file moves.
    std::string Content(const char* path) {
        auto entry = Entry(Disk(), path);
        return entry ? Disk().GetObjectNameForFile(entry->marker, 0).GetString() : std::string();
    }
};

TEST_F(AdvWriteTest, NewFileIsContentThenPointerAndNothingElse) {
    Prime();
    const std::string data(2 << 20, 'n');  // large enough for a delta update, were there an old file
    Write("/a.txt", data);
    const auto changes = Changes();
    ASSERT_EQ(changes.size(), 2u) << Join(changes);
    // Skips the verb and prefix and takes the 32 characters of the marker. The pointer checked
    // below must carry this same marker, as it is the only link from the name to the content.
    const std::string marker = changes[0].substr(strlen("PUT FILES/"), 32);
    EXPECT_TRUE(Matches(changes[0], (std::string("PUT FILES/") + kMarker + "/0").c_str())) << changes[0];
    // rfind with position 0 is a prefix test. The pointer name holds marker, kind, file name and
    // size, here ".../file/a.txt/2097152/0/"; what follows the last slash is left open.
    EXPECT_EQ(changes[1].rfind("PUT ROOT/" + marker + "/file/a.txt/" + std::to_string(data.size()) + "/0/", 0), 0u)
        << changes[1];
    EXPECT_EQ(Disk().Server().startUpdates, 0);
    EXPECT_EQ(Disk().Server().startResumes, 0);  // below 5 MiB
    // A second disk object has to find the file from the stored objects alone, so this shows that
    // the entry does not live only in the first disk's cached listing.
    auto fresh = MakeDisk("fresh");
    auto entry = Entry(*fresh, "/a.txt");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->marker, marker);
    EXPECT_STREQ(entry->GetHexMD5(), Md5Hex(data).c_str());
    EXPECT_EQ(ReadWith(*fresh, "/a.txt"), data);
}

// The order matters: new content, new pointer, old pointer, old content. A stop after any of these
// requests leaves at least one pointer whose content exists. The 7 in the pattern is the length of
// "second!".
TEST_F(AdvWriteTest, OverwriteRemovesOldPointerThenOldContent) {
    Write("/a.txt", "first");
    const std::string oldPointer = Pointer("/a.txt");
    const std::string oldContent = Content("/a.txt");
    store.ClearLog();
    Write("/a.txt", "second!");
    const auto changes = Changes();
    ASSERT_EQ(changes.size(), 4u) << Join(changes);
    EXPECT_TRUE(Matches(changes[0], (std::string("PUT FILES/") + kMarker + "/0").c_str()));
    EXPECT_TRUE(Matches(changes[1], (std::string("PUT ROOT/") + kMarker + "/file/a.txt/7/0/.*").c_str()));
    EXPECT_EQ(changes[2], "DELETE " + oldPointer);
    EXPECT_EQ(changes[3], "DELETE " + oldContent);
    EXPECT_EQ(ReadWith(*MakeDisk("fresh"), "/a.txt"), "second!");
}

TEST_F(AdvWriteTest, OverwriteWithArchivingKeepsOldContentUnderAnArchivePointer) {
    settings.archiveFlag.Set(3);
    Write("/a.txt", "first");
    // The old entry and both object names are read before the overwrite, because afterwards the
    // path leads to the new version.
    auto old = Entry(Disk(), "/a.txt");
    const std::string oldPointer = Pointer("/a.txt");
    const std::string oldContent = Content("/a.txt");
    store.ClearLog();
    // Puts a minute of the test clock between the two writes. The version's backup time is later
    // expected to equal the old file's own modified time.
    clock->AdvanceMs(60000);
    Write("/a.txt", "second");
    const auto changes = Changes();
    // Only a lower bound, since the exact number of requests is not fixed here. What is fixed is
    // the third change, the last one, and that none of them deletes the old content.
    ASSERT_GE(changes.size(), 4u) << Join(changes);
    EXPECT_EQ(changes[2], "DELETE " + oldPointer);
    for (const auto& change : changes) EXPECT_NE(change, "DELETE " + oldContent);
    EXPECT_TRUE(store.HasObject(oldContent));
    // The last change is the version's pointer: same marker, with "btime".
    EXPECT_TRUE(Matches(
        changes.back(),
        (std::string("PUT ") + kMarker + "/" + old->marker + "/file/ARCHIVE[0-9]{10}-a.txt/5/0/.*btime-.*").c_str()))
        << changes.back();
    auto fresh = MakeDisk("fresh");
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> archive(
        fresh->GetDirectoryListing("/~VersionArchive", nullptr), DeleteDirectoryList);
    // The listing must exist before it is counted. The entry taken from it below is used only
    // while this list is alive, as the list's deleter frees it at the end of the test.
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->Count(), 1);
    DirectoryEntry* version = archive->GetFirst();
    EXPECT_EQ(ReadWith(*fresh, version->path), "first");
    EXPECT_EQ(version->GetBackupTime(0), old->GetLocalModifiedTime(old->modifiedTime));
    EXPECT_EQ(ReadWith(*fresh, "/a.txt"), "second");
}

// Archiving is on and the new data is 2 MiB, yet an empty old file is replaced like any other:
// four changes, the last deleting its content, and no delta update is asked for.
TEST_F(AdvWriteTest, OverwriteOfAnEmptyFileNeitherArchivesNorUpdates) {
    settings.archiveFlag.Set(3);
    Write("/e.bin", "");
    const std::string oldContent = Content("/e.bin");
    store.ClearLog();
    Write("/e.bin", std::string(2 << 20, 'x'));
    const auto changes = Changes();
    ASSERT_EQ(changes.size(), 4u) << Join(changes);
    EXPECT_EQ(changes[3], "DELETE " + oldContent);
    EXPECT_EQ(Disk().Server().startUpdates, 0);
    EXPECT_TRUE(Objects("/~").empty());
}

// startUpdates counts attempts over the whole test. The first write has no old file and adds none,
// the second asks once and is declined, and the third runs with the setting off, so the count
// stays at 1.
TEST_F(AdvWriteTest, DeclinedDeltaUpdateFallsBackToAPlainUpload) {
    Write("/big", std::string(2 << 20, 'a'));
    const std::string data(2 << 20, 'b');
    Write("/big", data);  // the stand-in declines with 88
    EXPECT_EQ(Disk().Server().startUpdates, 1);
    EXPECT_EQ(ReadWith(*MakeDisk("fresh"), "/big"), data);
    settings.deltaUpdates.Set(false);
    Write("/big", std::string(2 << 20, 'c'));
    EXPECT_EQ(Disk().Server().startUpdates, 1);
}

TEST_F(AdvWriteTest, ResumeIsAskedFromFiveMebibytesAndFallsBack) {
    // 5 << 20 is 5242880 bytes, exactly the size at which a resume is first asked for, so this
    // also pins that the limit itself is included.
    const std::string data(5 << 20, 'r');
    Write("/r", data);
    EXPECT_EQ(Disk().Server().startResumes, 1);
    EXPECT_EQ(ReadWith(*MakeDisk("fresh"), "/r"), data);
}

TEST_F(AdvWriteTest, FailedPointerWriteDeletesTheNewContent) {
    Write("/a.txt", "old");
    const auto before = Objects();
    // Lets the content upload through and refuses any other PUT, so the write fails when the new
    // content is already stored but nothing points to it.
    store.SetHook([](const MemoryStorageRequest::Call& call) {
        if (call.verb == "PUT" && call.name.rfind("FILES/", 0) != 0) KD_THROW_MSG(xConnectFailed, "pointer refused");
    });
    const auto caught = CaughtException([&] { Write("/a.txt", "new"); });
    // The hook has to go before the checks, which use the same store.
    store.ClearFaults();
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->code, xConnectFailed);
    // Comparing the full set of object names shows both that the new content was cleaned up and
    // that the old content and pointer were not touched.
    EXPECT_EQ(Objects(), before);
    EXPECT_EQ(ReadWith(*MakeDisk("fresh"), "/a.txt"), "old");
}

// Unlike a hook that throws, this fault comes back as an HTTP status from the store. It is set by
// request position, so the position of the pointer PUT must be known first.
TEST_F(AdvWriteTest, StoreRefusingThePointerWith503AfterTheContentLeavesTheOldFile) {
    Write("/a.txt", "old");
    Write("/b.txt", "old");
    // Where the pointer PUT comes in an overwrite, learnt from a twin file.
    store.ClearLog();
    Write("/b.txt", "new");
    const auto log = store.Log();
    int pointerPut = 0;
    // Stops at the first PUT under ROOT/ and stores its position counted from 1, as FailRequest
    // expects. 0 means that none was found.
    for (size_t i = 0; i < log.size() && pointerPut == 0; ++i)
        if (log[i].verb == "PUT" && log[i].name.rfind("ROOT/", 0) == 0) pointerPut = int(i) + 1;
    // Rules out "not found" and also a pointer written as the very first request, where no content
    // would have gone up before the fault.
    ASSERT_GT(pointerPut, 1);
    const auto before = Objects();
    // Cleared again so that the position counts from the start of this overwrite, as it did for
    // the twin. Both files were written once before, so the two overwrites should make the same
    // requests.
    store.ClearLog();
    store.FailRequest(pointerPut, false, 503);
    const auto caught = CaughtException([&] { Write("/a.txt", "new"); });
    store.ClearFaults();
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->httpStatus, 503);
    EXPECT_EQ(Objects(), before);
    EXPECT_EQ(ReadWith(*MakeDisk("fresh"), "/a.txt"), "old");
}

TEST_F(AdvWriteTest, CancelDuringTheUploadIsAbortedAndChangesNothing) {
    Write("/a.txt", "old");
    const auto before = Objects();
    // The hook only asks for the cancel and does not throw, so the error caught below comes from
    // the write noticing the cancel while its content is being uploaded.
    store.SetHook([this](const MemoryStorageRequest::Call& call) {
        if (call.verb == "PUT" && call.name.rfind("FILES/", 0) == 0) Disk().CancelActiveOperation(-1);
    });
    const auto caught = CaughtException([&] { Write("/a.txt", "new content"); });
    store.ClearFaults();
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->code, xOperationAborted);
    EXPECT_EQ(Objects(), before);
    EXPECT_EQ(ReadWith(*MakeDisk("fresh"), "/a.txt"), "old");
}

// The check for a directory must come before the content upload; otherwise a refused write would
// leave content that no pointer names.
TEST_F(AdvWriteTest, WritingOverADirectoryIsRefusedAndUploadsNothing) {
    Disk().CreateDirectory("/d", 0);
    store.ClearLog();
    const auto caught = CaughtException([&] { Write("/d", "data"); });
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->code, xFileExists);
    EXPECT_TRUE(Changes().empty()) << Join(Changes());
}

TEST_F(AdvWriteTest, NullAttributesKeepTheOldTextAndRenewTheMD5) {
    CStr attributes = Attributes({{"mode", "33188"}, {"uid", "7"}});
    Write("/a.txt", "one", &attributes);
    // No attributes are passed here, which means "keep what is there" rather than "remove them".
    // The MD5 is the exception: it describes the data and must follow the new content.
    Write("/a.txt", "two");
    auto entry = Entry(*MakeDisk("fresh"), "/a.txt");
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry->GetAttribute("mode"), "33188");
    EXPECT_STREQ(entry->GetAttribute("uid"), "7");
    EXPECT_STREQ(entry->GetHexMD5(), Md5Hex("two").c_str());
}

TEST_F(AdvWriteTest, FilesAboveFiveGibibytesFailBeforeAnyRequest) {
    Prime();
    std::string nothing;
    StringSource source{nothing};
    const auto caught = CaughtException([&] {
        // 5368709121 is 5 * 1024^3 + 1, one byte over the limit. The size is only an argument and
        // the source is empty, so the refusal has to come from the stated size.
        Disk().WriteFile("/huge", 5368709121LL, StringSource::Get, &source, true, false, nullptr, nullptr, nullptr, 0,
                         nullptr);
    });
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->code, xFileTooLarge);
    EXPECT_TRUE(Changes().empty()) << Join(Changes());
}

TEST_F(AdvWriteTest, UnsafeNamesAreEncodedInTheUploadHeader) {
    // Each name holds something that would break a header line if sent as it is: a line break
    // followed by a header of its own, quotes, a percent sign, a space.
    const char* names[] = {"/a\r\nX-Evil: 1", "/q\"uote'", "/per%cent", "/sp ace"};
    int fresh = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        Write(name, "x");
        const auto object = store.GetObject(Content(name));
        const std::string field = "Content-Disposition: file; filename=";
        const auto at = object.headers.find(field);
        ASSERT_NE(at, std::string::npos);
        const std::string value =
            object.headers.substr(at + field.size(), object.headers.find("\r\n", at) - at - field.size());
        // The value must hold no line break, double quote or space. The next two checks make sure
        // that the text after the line break did not become a header, neither after another one
        // nor as the very first.
        EXPECT_EQ(value.find_first_of("\r\n\" "), std::string::npos) << value;
        EXPECT_EQ(object.headers.find("\r\nX-Evil"), std::string::npos);
        EXPECT_NE(object.headers.rfind("X-Evil", 0), 0u);
        // Each name gets a disk with its own id, fresh1 to fresh4. Reading by the original name
        // shows that the encoding did not change the name under which the file is found.
        EXPECT_EQ(ReadWith(*MakeDisk("fresh" + std::to_string(++fresh)), name), "x");
    }
}

TEST_F(AdvWriteTest, NonUTF8NamesAreRefused) {
    // The byte 0xff cannot occur in UTF-8 at any position, so this name is invalid whatever
    // surrounds it.
    const auto caught = CaughtException([&] { Write("/bad\xff", "x"); });
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->code, xInvalidFilename);
}

TEST_F(AdvWriteTest, PointerNameTooLongIsRefusedBeforeTheUpload) {
    nameKey = std::string(32, 'k');
    Prime();
    const std::string name = "/" + std::string(255, 'n');
    // The pointer name has to hold the file name and the attributes together, here 255 and 300
    // characters before any encoding. The temporary string lives until the end of this statement,
    // so its c_str() is valid while Attributes reads it.
    CStr attributes = Attributes({{"note", std::string(300, '/').c_str()}});
    const auto caught = CaughtException([&] { Write(name.c_str(), "x", &attributes); });
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->code, xInvalidFilename);
    // The length is checked before the content is sent, so a name that cannot be stored leaves no
    // content behind.
    EXPECT_TRUE(Changes().empty()) << Join(Changes());
}

TEST_F(AdvWriteTest, EncryptedNamesSendNoNameHeader) {
    nameKey = std::string(32, 'k');
    Write("/secret-name.txt", "x");
    const auto object = store.GetObject(Content("/secret-name.txt"));
    // The header would carry the file name in clear text beside the content, so it is left out
    // when names are encrypted. The loop below checks the object names for the same leak.
    EXPECT_EQ(object.headers.find("Content-Disposition"), std::string::npos);
    for (const auto& name : Objects()) EXPECT_EQ(name.find("secret-name"), std::string::npos) << name;
    EXPECT_EQ(ReadWith(*MakeDisk("fresh"), "/secret-name.txt"), "x");
}

TEST_F(AdvWriteTest, SettingTheSameAttributesWritesAndLogsNothing) {
    CStr attributes = Attributes({{"mode", "33188"}});
    Write("/a.txt", "x", &attributes);
    auto entry = Entry(Disk(), "/a.txt");
    store.ClearLog();
    // Taken from the stored entry, not from the text passed to Write, so it is exactly what the
    // entry holds, including anything the write added.
    CStr same = entry->attributes;
    Disk().SetFileAttributes("/a.txt", same, 0);
    EXPECT_TRUE(Changes().empty()) << Join(Changes());
}

// An attribute change deletes the old pointer first and then writes the new one, the reverse of an
// overwrite. The marker and content stay, so exactly two changes are expected. Between them the
// file has no pointer, which is why a failed second step must be undone.
TEST_F(AdvWriteTest, SettingAttributesRewritesThePointerOnly) {
    Write("/a.txt", "x");
    const std::string oldPointer = Pointer("/a.txt");
    store.ClearLog();
    CStr attributes = Attributes({{"mode", "33261"}});
    Disk().SetFileAttributes("/a.txt", attributes, 0);
    const auto changes = Changes();
    ASSERT_EQ(changes.size(), 2u) << Join(changes);
    EXPECT_EQ(changes[0], "DELETE " + oldPointer);
    EXPECT_TRUE(Matches(changes[1], "PUT ROOT/.*/file/a.txt/1/0/.*mode-33261.*"));
    EXPECT_STREQ(Entry(*MakeDisk("fresh"), "/a.txt")->GetAttribute("mode"), "33261");
}

TEST_F(AdvWriteTest, FailedAttributePushPutsTheOldPointerBack) {
    CStr attributes = Attributes({{"mode", "33188"}});
    Write("/a.txt", "x", &attributes);
    const std::string oldPointer = Pointer("/a.txt");
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        // Only a PUT of the old pointer name gets through. The new pointer is refused after the
        // old one was deleted, and the attempt to restore the old one can succeed.
        if (call.verb == "PUT" && call.name != oldPointer) KD_THROW_MSG(xConnectFailed, "refused");
    });
    CStr changed = Attributes({{"mode", "33261"}});
    const auto caught = CaughtException([&] { Disk().SetFileAttributes("/a.txt", changed, 0); });
    store.ClearFaults();
    ASSERT_TRUE(caught);
    EXPECT_TRUE(store.HasObject(oldPointer));
    auto entry = Entry(*MakeDisk("fresh"), "/a.txt");
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry->GetAttribute("mode"), "33188");
}

// Guards against this order: the flush reads the entry, the change deletes the old pointer and
// writes a new one, then the flush writes the old name again. Two pointers would then stand for
// one folder, and it would be listed twice.
TEST_F(AdvWriteTest, AFolderFlushedDuringItsAttributeChangeKeepsOnePointer) {
    Disk().CreateDirectory("/t", 0);
    Write("/t/c", "x");  // the folder now waits for its flush
    const std::string oldPointer = Pointer("/t");
    std::promise<void> paused;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{true};
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        // The flush holds here, between reading the folder's entry and rewriting its pointer.
        if (call.verb == "PUT" && call.name == oldPointer && armed.exchange(false)) {
            paused.set_value();
            released.wait();
        }
    });
    std::thread flush([&] { Disk().ExpireDirectoryCache(); });
    // Waits until the flush is inside its PUT, so the attribute change is certain to start in the
    // middle of it.
    paused.get_future().wait();
    CStr attributes = Attributes({{"mtime", "123"}});
    // launch::async forces a real thread. A deferred task would not start before get(), and the
    // two operations would never overlap.
    auto change = std::async(std::launch::async, [&] { Disk().SetFileAttributes("/t", attributes, 0); });
    // The change must wait for the flush; the bound is only how long a change
    // that does not gets to run past it and show the wrong order.
    change.wait_for(std::chrono::milliseconds(300));
    // Releases the flush before either thread is joined; a change that waits for the flush could
    // not finish otherwise.
    release.set_value();
    flush.join();
    // get() also rethrows an exception from the attribute change, so a failure there fails the
    // test.
    change.get();
    // The hook holds references to local variables, so it is removed only after both threads have
    // ended and before the test returns.
    store.ClearFaults();
    auto fresh = MakeDisk("fresh");
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> root(fresh->GetDirectoryListing("", nullptr),
                                                                  DeleteDirectoryList);
    std::vector<std::string> names;
    for (DirectoryEntry* entry = root->GetFirst(); entry; entry = entry->next[0]) names.push_back(entry->path);
    EXPECT_EQ(names, std::vector<std::string>{"/t"});
    auto entry = Entry(*fresh, "/t");
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry->GetAttribute("mtime"), "123");
}

// Entries below a directory are filed under its marker, not its path. Moving the directory's own
// pointer therefore carries the subfolder and its 20 files along without a request for any of
// them. The new pointer is written first, so a stop in between does not lose the tree.
TEST_F(AdvWriteTest, DirectoryMoveToAFreePathIsOnePutAndOneDelete) {
    Disk().CreateDirectory("/src", 0);
    Disk().CreateDirectory("/src/sub", 0);
    for (int i = 0; i < 20; ++i) Write(("/src/sub/f" + std::to_string(i)).c_str(), "data" + std::to_string(i));
    Disk().CreateDirectory("/dst", 0);
    const std::string oldPointer = Pointer("/src");
    store.ClearLog();
    Disk().CopyMovePath("/src", "/dst/moved", false, true, false, 0);
    const auto changes = Changes();
    ASSERT_EQ(changes.size(), 2u) << Join(changes);
    EXPECT_EQ(changes[0].rfind("PUT ", 0), 0u);
    EXPECT_EQ(changes[1], "DELETE " + oldPointer);
    auto fresh = MakeDisk("fresh");
    EXPECT_FALSE(Entry(*fresh, "/src"));
    EXPECT_EQ(ReadWith(*fresh, "/dst/moved/sub/f7"), "data7");
    // The disk that made the move must also find the file by its new path, so its own cached
    // listings have to follow the move.
    EXPECT_EQ(ReadWith(Disk(), "/dst/moved/sub/f7"), "data7");
}

// A directory moved below itself would have its pointer filed under its own marker, and no path
// from the root would lead to it any more. Copying is refused with the same code.
TEST_F(AdvWriteTest, DirectoryMoveOrCopyIntoItselfIsRefused) {
    Disk().CreateDirectory("/src", 0);
    auto entry = Entry(Disk(), "/src");
    for (bool move : {true, false}) {
        ActiveOperation operation(nullptr, OperationType::MoveDir, "/src/in", clock.get());
        const auto caught = CaughtException(
            [&] { Disk().NetworkCopyMoveDirectory(entry.get(), "/src/in", move, false, &operation, 0); });
        ASSERT_TRUE(caught);
        EXPECT_EQ(caught->code, xInvalidDesintation);
    }
}

TEST_F(AdvWriteTest, FileMoveRewritesThePointerAndKeepsTheContent) {
    Write("/a.txt", "moving");
    const std::string content = Content("/a.txt");
    const std::string oldPointer = Pointer("/a.txt");
    store.ClearLog();
    Disk().CopyMovePath("/a.txt", "/b.txt", false, true, false, 0);
    const auto changes = Changes();
    ASSERT_EQ(changes.size(), 2u) << Join(changes);
    EXPECT_EQ(changes[1], "DELETE " + oldPointer);
    // The same content name under the new path shows that the marker went along with the pointer
    // and no data was copied.
    EXPECT_EQ(Content("/b.txt"), content);
    EXPECT_EQ(ReadWith(*MakeDisk("fresh"), "/b.txt"), "moving");
}

// Here the target goes first, content before pointer, and only then is the source copied, unlike
// an overwrite by Write, which removes the old version last.
TEST_F(AdvWriteTest, CopyOntoAnExistingFileDeletesItFirst) {
    Write("/a.txt", "source");
    Write("/b.txt", "target");
    const std::string targetContent = Content("/b.txt");
    const std::string targetPointer = Pointer("/b.txt");
    store.ClearLog();
    Disk().CopyMovePath("/a.txt", "/b.txt", true, false, false, 0);
    const auto changes = Changes();
    ASSERT_GE(changes.size(), 4u) << Join(changes);
    EXPECT_EQ(changes[0], "DELETE " + targetContent);
    EXPECT_EQ(changes[1], "DELETE " + targetPointer);
    EXPECT_TRUE(Matches(changes[2], (std::string("COPY FILES/") + kMarker + "/0").c_str())) << changes[2];
    auto fresh = MakeDisk("fresh");
    EXPECT_EQ(ReadWith(*fresh, "/b.txt"), "source");
    // The copy needs a marker of its own. With a shared one, deleting or overwriting either file
    // would remove the content of both.
    EXPECT_NE(Entry(*fresh, "/b.txt")->marker, Entry(*fresh, "/a.txt")->marker);
}

TEST_F(AdvWriteTest, CopyOntoAnExistingFileArchivesItWhenAsked) {
    settings.archiveFlag.Set(3);
    Write("/a.txt", "source");
    Write("/b.txt", "target");
    const std::string targetContent = Content("/b.txt");
    Disk().CopyMovePath("/a.txt", "/b.txt", true, false, false, 0);
    EXPECT_TRUE(store.HasObject(targetContent));
    auto fresh = MakeDisk("fresh");
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> archive(
        fresh->GetDirectoryListing("/~VersionArchive", nullptr), DeleteDirectoryList);
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->Count(), 1);
    EXPECT_EQ(ReadWith(*fresh, archive->GetFirst()->path), "target");
    EXPECT_EQ(ReadWith(*fresh, "/b.txt"), "source");
}

TEST_F(AdvWriteTest, ImportOfAnExistingPathDoesNothing) {
    Write("/a.txt", "here");
    store.PutObject("other/obj", "imported");
    store.ClearLog();
    DirectoryEntry entry("/a.txt", false, 8, 0, 0);
    Disk().ImportFile(&entry, "other/obj", nullptr);
    EXPECT_TRUE(Changes().empty()) << Join(Changes());
    // Copies made on the server are recorded apart from the change list, so both must be empty.
    EXPECT_TRUE(Disk().Server().Copies().empty());
}

TEST_F(AdvWriteTest, ImportCopiesOnTheServerWithTheSourceAttributes) {
    Prime();
    store.PutObject("other/obj", "imported");
    // The size given here, 8, is the length of "imported"; the checks below expect the new entry
    // to report the same size.
    DirectoryEntry entry("/new.txt", false, 8, 0, 0);
    entry.SetAttribute("mode", "33188");
    Disk().ImportFile(&entry, "other/obj", nullptr);
    auto fresh = MakeDisk("fresh");
    auto imported = Entry(*fresh, "/new.txt");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->size, 8);
    EXPECT_STREQ(imported->GetAttribute("mode"), "33188");
    EXPECT_EQ(ReadWith(*fresh, "/new.txt"), "imported");
}

TEST_F(AdvWriteTest, DeleteRemovesContentAndPointerOrArchives) {
    Write("/a.txt", "gone");
    Disk().Delete("/a.txt", 0, nullptr);
    // This was the only file written so far, so no content object at all may remain. With
    // archiving on, the second delete has to keep the content although the path disappears.
    EXPECT_EQ(Objects("FILES/").size(), 0u);
    settings.archiveFlag.Set(3);
    Write("/b.txt", "kept");
    const std::string content = Content("/b.txt");
    Disk().Delete("/b.txt", 0, nullptr);
    EXPECT_TRUE(store.HasObject(content));
    auto fresh = MakeDisk("fresh");
    EXPECT_FALSE(Entry(*fresh, "/b.txt"));
}

TEST_F(AdvWriteTest, CreateDirectoryWritesOnePointerOfSixteenBytes) {
    Prime();
    Disk().CreateDirectory("/d", 0);
    const auto changes = Changes();
    ASSERT_EQ(changes.size(), 1u) << Join(changes);
    // The pattern ends with the directory's name, so the pointer of a directory without attributes
    // carries nothing after it.
    EXPECT_TRUE(Matches(changes[0], (std::string("PUT ROOT/") + kMarker + "/dir/d").c_str())) << changes[0];
    // substr(4) drops "PUT " and leaves the object's name.
    EXPECT_EQ(store.GetObject(changes[0].substr(4)).data.size(), 16u);
    EXPECT_EQ(Entry(Disk(), "/d")->size, 16);
    store.ClearLog();
    Disk().CreateDirectory("/d", 0);  // exists: nothing
    EXPECT_TRUE(Changes().empty()) << Join(Changes());
}

// A fault at the Nth request of a change, for every N the change makes: the
// name afterwards reads the old or the new version, and a reported success
// means the new one.
class AdvFaultSweepTest : public AdvWriteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AdvFaultSweepTest, WriteReadsOldOrNewAfterAFaultAtAnyRequest) {
    settings.archiveFlag.Set(GetParam() ? 3 : 0);
    // A fault that strikes once lets the clean-up after it succeed, while a lasting one makes that
    // fail too; both must leave a readable file.
    for (bool always : {false, true}) {
        // The number of requests is not known in advance. If the change makes four, n from 1 to 4
        // hits one each, and with n = 5 the fault is never reached: that run is still checked,
        // then the loop ends.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(always ? "always" : "once");
            SCOPED_TRACE(n);
            Wipe();
            Write("/f", "old");
            store.ClearLog();
            store.FailRequest(n, always, 503);
            bool ok = true;
            try {
                Write("/f", "new content");
            } catch (KDException&) {
                ok = false;
            }
            // Has to be worked out before the reads below, which could add requests of their own
            // to the log.
            const bool fired = int(store.Log().size()) >= n;
            store.ClearFaults();
            auto fresh = MakeDisk((always ? "always" : "once") + std::to_string(n));
            std::string now;
            const auto unreadable = CaughtException([&] { now = ReadWith(*fresh, "/f"); });
            ASSERT_FALSE(unreadable) << "unreadable: " << unreadable->message.GetString() << Join(Changes());
            if (ok) {
                EXPECT_EQ(now, "new content");
            } else {
                // A reported failure may still leave the new version, for example when the fault
                // hits a delete that comes after the new pointer was written.
                EXPECT_TRUE(now == "old" || now == "new content") << now;
            }
            if (!fired) break;
        }
    }
}

TEST_P(AdvFaultSweepTest, AttributeChangeKeepsTheEntryAfterAFaultAtAnyRequest) {
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        Wipe();
        CStr before = Attributes({{"mode", "33188"}});
        Write("/f", "x", &before);
        // In this test the parameter chooses between a directory and a file, not archiving. The
        // directory is created without attributes, so it has no earlier mode to compare with.
        if (GetParam()) Disk().CreateDirectory("/d", 0);
        const char* path = GetParam() ? "/d" : "/f";
        store.ClearLog();
        store.FailRequest(n, false, 503);
        CStr after = Attributes({{"mode", "33261"}});
        bool ok = true;
        try {
            Disk().SetFileAttributes(path, after, 0);
        } catch (KDException&) {
            ok = false;
        }
        const bool fired = int(store.Log().size()) >= n;
        store.ClearFaults();
        auto entry = Entry(*MakeDisk("sweep" + std::to_string(n)), path);
        // The old pointer is deleted before the new one is written, so a fault between the two is
        // where the entry could get lost.
        ASSERT_TRUE(entry) << "the entry vanished";
        // GetAttribute can return null, from which a std::string must not be built, so a missing
        // attribute is read as empty text.
        const std::string mode = entry->GetAttribute("mode") ? entry->GetAttribute("mode") : "";
        if (ok) {
            EXPECT_EQ(mode, "33261");
        } else if (!GetParam()) {
            EXPECT_TRUE(mode == "33188" || mode == "33261") << mode;
        }
        if (!fired) break;
    }
}

// Runs both sweeps with false and true; the first takes the value as archiving on or off, the
// second as directory or file.
INSTANTIATE_TEST_SUITE_P(ArchiveOrDirectory, AdvFaultSweepTest, ::testing::Bool());
