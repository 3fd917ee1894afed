// A restore from the real stack on the local object store: 1,000 files in
// nested folders (empty ones, a few KiB, and ten of 1 to 4 MiB) written
// through the advanced disk come back into an empty folder byte for byte and
// with their times; every restored file has exactly what a restore gives it:
// the umask's mode, the default owner, no extended attributes and no ACL
// beyond the mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/RestoreTask.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDException.h"
#include "tests/backup/support/SnapshotManifest.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

constexpr int kFiles = 1000;
constexpr int kWriters = 8;

// "d<a>/e<b>/f<i>": ten folders of ten folders of ten files.
std::string Relative(int i) {
    return "d" + std::to_string(i / 100) + "/e" + std::to_string(i / 10 % 10) + "/f" + std::to_string(i);
}

int64_t SizeOf(int i, std::mt19937& engine) {
    if (i % 100 == 7) return (int64_t(1) << 20) + int64_t(i / 100) * (int64_t(3) << 20) / 9;  // 1 to 4 MiB
    if (i % 2 == 0) return 0;
    return 1 + int64_t(engine() % 8192);
}

std::string Data(int64_t size, std::mt19937& engine) {
    std::string data(size_t(size), '\0');
    for (char& c : data) c = char(engine());
    return data;
}

// A manifest's lines as path -> (field -> value).
using Fields = std::map<std::string, std::string>;
std::map<std::string, Fields> ParseManifest(const std::string& text) {
    std::map<std::string, Fields> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string path, word;
        words >> path;
        Fields& fields = entries[path];
        while (words >> word) {
            const size_t equals = word.find('=');
            fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return entries;
}

// One line per entry below "." with the named fields (only the type for a
// folder, whose time a restore does not set), in path order.
std::string Project(const std::map<std::string, Fields>& entries, const std::vector<std::string>& names,
                    const std::map<std::string, std::string>& replace = {}) {
    std::string out;
    for (const auto& [path, fields] : entries) {
        if (path == ".") continue;
        out += path;
        const bool file = fields.count("size") != 0;
        for (const std::string& name : names) {
            if (!file && name != "type") continue;
            const auto replaced = replace.find(name);
            const auto found = fields.find(name);
            if (replaced != replace.end())
                out += " " + name + "=" + replaced->second;
            else if (found != fields.end())
                out += " " + name + "=" + found->second;
        }
        out += "\n";
    }
    return out;
}

// Writes every file of the local tree src to the disk under "/t", with its time.
void Upload(KelvorDiskAPI& disk, const std::string& src) {
    disk.CreateDirectory("/t", 0);
    for (int a = 0; a < 10; ++a) {
        disk.CreateDirectory(("/t/d" + std::to_string(a)).c_str(), 0);
        for (int b = 0; b < 10; ++b)
            disk.CreateDirectory(("/t/d" + std::to_string(a) + "/e" + std::to_string(b)).c_str(), 0);
    }
    std::mutex lock;
    std::string failure;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            try {
                for (int i = w; i < kFiles; i += kWriters) {
                    const std::string local = src + "/" + Relative(i);
                    std::ifstream in(local, std::ios::binary);
                    std::stringstream data;
                    data << in.rdbuf();
                    struct stat st {};
                    ::stat(local.c_str(), &st);
                    CStr attributes;
                    attributes.SetInt64KV("mtime", st.st_mtime);
                    WriteString(disk, ("/t/" + Relative(i)).c_str(), data.str(), &attributes);
                }
            } catch (const KDException& e) {
                const std::lock_guard<std::mutex> guard(lock);
                failure = e.message.GetString();
            }
        });
    for (auto& writer : writers) writer.join();
    if (!failure.empty()) throw std::runtime_error("upload: " + failure);
}

TEST(RestoreStackTest, AThousandNestedFilesComeBackWithTheirDataTimesAndARestoresMetadata) {
    KDTestTempDir folder;
    KDTestStackBucket bucket("kd-restore");
    // The files go up through one stack and come back through another whose
    // caches are empty, so every byte restored comes from the store.
    for (const char* use : {"upload", "restore"}) {
        KDTestStack::Settings settings;
        settings.bucket = bucket.Name();
        settings.cacheFolder = folder.File(std::string(use) + "/service/");
        settings.mountPath = folder.File(std::string(use) + "/mnt");
        std::filesystem::create_directories(folder.File(use));
        KDTestStack::WriteSettingsFile(folder.File(std::string(use) + "/settings.xml"), settings);
    }

    // The local tree with modes and attributes a restore must not bring back.
    const std::string src = folder.File("src");
    std::mt19937 engine(53);
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = src + "/" + Relative(i);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << Data(SizeOf(i, engine), engine);
        ::chmod(path.c_str(), i % 3 == 0 ? 0600 : 0750);
        ::setxattr(path.c_str(), "user.kd.note", "kept locally", 12, 0);  // where the file system allows it
        const struct timespec times[2] = {{1500000000 + i * 3607L, 0}, {1500000000 + i * 3607L, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    auto start = std::chrono::steady_clock::now();
    {
        KDTestStack stack(folder.File("upload/settings.xml"), folder.File("upload/copies"));
        Upload(stack.FormatDisk(), src);
    }
    RecordProperty(
        "upload_ms",
        int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));

    const std::string restored = folder.File("restored");
    const bool root = ::geteuid() == 0;
    const std::string uid = root ? "1234" : std::to_string(::getuid());
    const std::string gid = root ? "5678" : std::to_string(::getgid());
    auto list = std::make_unique<RestoreFileList>();
    list->defaultOwner = (uid + ":" + gid).c_str();
    for (int i = 0; i < kFiles; ++i)
        list->AddRestoreFile(("/t/" + Relative(i)).c_str(), (restored + "/" + Relative(i)).c_str(), false, false, 0,
                             true, 0, nullptr, false);
    KDTestStack stack(folder.File("restore/settings.xml"), folder.File("restore/copies"));
    RestoreTaskSettings taskSettings;
    taskSettings.disk = &stack.FormatDisk();
    taskSettings.bucketName = bucket.Name();
    RestoreTask task(taskSettings);
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(task.StartThreadedRestore(list));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (task.IsActive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(task.IsActive()) << "the restore did not end in time";
    RecordProperty(
        "restore_ms",
        int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    task.Shutdown();
    EXPECT_EQ(task.Count(), kFiles);
    EXPECT_EQ(task.ErrorCount(), 0);

    ManifestOptions options;
    options.ctime = false;
    options.subSecond = false;
    options.holes = false;
    options.linkGroups = false;
    const auto source = ParseManifest(BuildManifest(src, options));
    const auto back = ParseManifest(BuildManifest(restored, options));
    // Every entry, none more: the data and the time of each file.
    EXPECT_EQ(Project(back, {"type", "size", "sha256", "mtime"}), Project(source, {"type", "size", "sha256", "mtime"}));

    // What any new file here gets from the umask, and its ACL text.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const std::string probe = folder.File("probe");
    ::close(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    const Fields fresh = ParseManifest(ManifestLine(probe, "probe", options)).at("probe");
    char mode[16];
    snprintf(mode, sizeof mode, "%05o", unsigned(0666 & ~mask));
    EXPECT_EQ(fresh.at("mode"), mode);
    const std::vector<std::string> metadata = {"mode", "uid", "gid", "xattr", "acl"};
    const std::map<std::string, std::string> given = {
        {"mode", mode}, {"uid", uid}, {"gid", gid}, {"xattr", ""}, {"acl", fresh.at("acl")}};
    std::map<std::string, Fields> files;
    for (const auto& [path, fields] : source)
        if (fields.count("size")) files[path] = fields;
    std::map<std::string, Fields> restoredFiles;
    for (const auto& [path, fields] : back)
        if (fields.count("size")) restoredFiles[path] = fields;
    EXPECT_EQ(Project(restoredFiles, metadata), Project(files, metadata, given));
}

}  // namespace
