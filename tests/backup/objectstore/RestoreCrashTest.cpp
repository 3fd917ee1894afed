// A restore and a sync run killed while they put downloaded files over local
// ones (a child process at a crash point: before a rename or just after one,
// in the first batch of files or in a later one) on the local object store:
// every destination then holds its old content or its new content, whole,
// and the next run completes the job and leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/KelvorDiskAPI.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "tests/support/KDTestCrashChild.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

constexpr int kFiles = 150;  // more than one batch of files synced together
constexpr long kOldTime = 1600000000;
constexpr long kNewTime = 1700000000;

std::string Name(int i) { return "d" + std::to_string(i % 2) + "/f" + std::to_string(i); }

// Online: a few bytes to about 100 KiB, one file of 3 MiB.
std::string NewContent(int i) {
    std::string data(i == 7 ? size_t(3) << 20 : 1 + size_t(i) * 5003 % 100000, '\0');
    std::mt19937 engine(unsigned(i) + 1);
    for (char& c : data) c = char(engine());
    return data;
}

// Locally before the run: another size.
std::string OldContent(int i) {
    std::string data;
    for (int line = 0; line < (i % 5 + 1) * 100; ++line) data += "old " + std::to_string(i) + "\n";
    return data;
}

// Runs each(i) for every file on a few threads: the disk takes calls from
// several threads at once, and the files reach or leave the store in a
// fraction of the time one request after the other takes.
void ForEachFile(const std::function<void(int)>& each) {
    constexpr int kThreads = 8;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < kFiles; i = next++) {
                try {
                    each(i);
                } catch (const KDException& e) {
                    ADD_FAILURE() << Name(i) << ": " << e.code << " " << e.message.GetString();
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
}

std::string ReadLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct CrashCase {
    const char* kind;   // "restore": the restore task; "sync": a sync run both ways
    const char* point;  // the armed crash point
    int renamed;        // destinations holding their new content after the kill
};

class RestoreCrashTest : public ::testing::TestWithParam<CrashCase> {
protected:
    RestoreCrashTest() : bucket_("kd-restore-crash") {
        KDTestStack::Settings settings;
        settings.bucket = bucket_.Name();
        settings.cacheFolder = folder_.File("service");
        settings.mountPath = folder_.File("mnt");
        KDTestStack::WriteSettingsFile(SettingsFile(), settings);
    }

    std::string SettingsFile() const { return folder_.File("settings.xml"); }
    bool Sync() const { return std::string(GetParam().kind) == "sync"; }
    // A restore also writes destinations that did not exist.
    bool HadOld(int i) const { return Sync() || i % 5 != 4; }

    // Every file below remote on the disk with its new content and time.
    void Upload(const std::string& remote) {
        KDTestStack stack(SettingsFile(), folder_.File("copies"));
        KelvorDiskAPI& disk = stack.FormatDisk();
        for (const std::string& path : {remote, remote + "/d0", remote + "/d1"})
            if (!disk.PathExists(path.c_str())) disk.CreateDirectory(path.c_str(), 0);
        ForEachFile([&](int i) {
            CStr attributes;
            attributes.SetInt64KV("mtime", kNewTime);
            WriteString(disk, (remote + "/" + Name(i)).c_str(), NewContent(i), &attributes);
        });
    }

    // The old files in the local folder.
    void WriteOld(const std::string& local) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = local + "/" + Name(i);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            if (!HadOld(i)) continue;
            std::ofstream(path, std::ios::binary) << OldContent(i);
            const struct timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }

    // Names in the local folder other than its files and folders (temporaries, conflict copies).
    std::string Strangers(const std::string& local) {
        std::string found;
        for (const auto& item : std::filesystem::recursive_directory_iterator(local)) {
            const std::string name = item.path().filename().string();
            if (name == ".sync.db" || name.rfind(".sync.db-", 0) == 0) continue;
            if (item.is_directory() ? name != "d0" && name != "d1" : name[0] != 'f') found += name + " ";
        }
        return found;
    }

    KDTestTempDir folder_;
    KDTestStackBucket bucket_;
};

TEST_P(RestoreCrashTest, EveryFileIsOldOrNewWholeAfterAKillAndTheNextRunFinishes) {
    const std::string local = folder_.File(Sync() ? "sync" : "target");
    WriteOld(local);
    std::vector<std::string> run;  // the run, armed or not
    if (Sync()) {
        run = {KD_SYNCCTL, "run", SettingsFile(), local, "/s/"};
        // The old files settle on both sides; then they change online.
        const KDTestProcess::Result first = KDTestProcess::Run(run, {}, std::chrono::minutes(5));
        ASSERT_EQ(first.exitCode, 0) << first.output;
        Upload("/s");
    } else {
        Upload("/r");
        run = {KD_RESTORE_CRASH_CHILD, SettingsFile(), folder_.File("child"), local};
        for (int i = 0; i < kFiles; ++i) run.push_back(Name(i));
    }

    const CrashChildResult child = RunCrashChild(run, {{"KD_CRASH_POINT", GetParam().point}});
    EXPECT_FALSE(child.done) << "the point was never reached";
    ASSERT_EQ(child.status, 128 + SIGKILL) << child.output;
    int renewed = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = local + "/" + Name(i);
        if (!std::filesystem::exists(path)) {
            EXPECT_FALSE(HadOld(i)) << Name(i) << " is gone";
            continue;
        }
        const std::string data = ReadLocal(path);
        if (data == NewContent(i)) {
            ++renewed;
            continue;
        }
        EXPECT_TRUE(HadOld(i) && data == OldContent(i)) << Name(i) << " holds " << data.size() << " bytes, neither "
                                                        << OldContent(i).size() << " nor " << NewContent(i).size();
    }
    EXPECT_EQ(renewed, GetParam().renamed);

    const KDTestProcess::Result next = KDTestProcess::Run(run, {}, std::chrono::minutes(5));
    ASSERT_EQ(next.exitCode, 0) << next.output;
    for (int i = 0; i < kFiles; ++i)
        EXPECT_TRUE(ReadLocal(local + "/" + Name(i)) == NewContent(i)) << Name(i) << " after the next run";
    EXPECT_EQ(Strangers(local), "");
    if (Sync()) {
        // Nothing went back up: every file online is still the new one.
        KDTestStack stack(SettingsFile(), folder_.File("copies"));
        ForEachFile([&](int i) {
            EXPECT_TRUE(ReadAll(stack.FormatDisk(), ("/s/" + Name(i)).c_str()) == NewContent(i))
                << Name(i) << " online";
        });
    }
}

// A batch syncs up to 128 files together: the points at :130 and :140 fall
// in the second batch.
INSTANTIATE_TEST_SUITE_P(Points, RestoreCrashTest,
                         ::testing::Values(CrashCase{"restore", "restore-before-rename", 0},
                                           CrashCase{"restore", "restore-after-rename", 1},
                                           CrashCase{"restore", "restore-before-rename:130", 130},
                                           CrashCase{"restore", "restore-after-rename:140", 141},
                                           CrashCase{"sync", "restore-before-rename", 0},
                                           CrashCase{"sync", "restore-after-rename", 1},
                                           CrashCase{"sync", "restore-before-rename:130", 130},
                                           CrashCase{"sync", "restore-after-rename:140", 141}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             std::string name = std::string(info.param.kind) + "_";
                             for (const char* c = info.param.point; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
