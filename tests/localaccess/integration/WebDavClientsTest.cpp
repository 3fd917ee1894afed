// Real WebDAV clients from Debian against the view on 127.0.0.1 over plain
// HTTP: curl, cadaver, litmus and a davfs2 mount, over a MemoryDisk and over
// the real stack (advanced disk on the local store behind the queue). On the
// stack, what the clients stored is read back after the queue drained by a
// second stack with an empty cache on the same bucket.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "diskcore/DirectoryEntry.h"
#include "foundation/KDException.h"
#include "tests/localaccess/WebDavHarness.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/stack/KDTestStack.h"

#ifndef KD_LITMUS_EXPECTED
#error "KD_LITMUS_EXPECTED must name the list of expected litmus failures"
#endif

namespace {

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool HaveProgram(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// What the view serves.
enum class DavDisk { Memory, Stack };

std::string DavDiskName(const ::testing::TestParamInfo<DavDisk>& info) {
    return info.param == DavDisk::Memory ? "Memory" : "Stack";
}

// The entry at path as disk sees it, or null.
std::unique_ptr<DirectoryEntry> EntryOf(KelvorDiskAPI& disk, const std::string& path) {
    return std::unique_ptr<DirectoryEntry>(disk.GetDirectoryEntry(path.c_str()));
}

class WebDavClients : public ::testing::TestWithParam<DavDisk> {
protected:
    void SetUp() override {
        if (GetParam() == DavDisk::Memory) {
            harness_ = std::make_unique<WebDavHarness>(std::vector<std::string>{"/Photos"}, 8);
            disk_ = &harness_->Disk();
        } else {
            try {
                bucket_ = std::make_unique<KDTestStackBucket>("kd-dav");
                stack_ = NewStack("stack");
            } catch (const KDException& e) {
                FAIL() << "stack: " << e.code << " " << e.message.GetString();
            } catch (const std::exception& e) {
                FAIL() << "stack: " << e.what();
            }
            disk_ = &stack_->Disk();
            harness_ = std::make_unique<WebDavHarness>(*disk_, "/Photos", 8);
        }
        base_ = "http://" + harness_->Host() + "/Photos";
    }

    void TearDown() override {
        harness_.reset();
        readers_.clear();
        stack_.reset();
        bucket_.reset();
    }

    // Seeding through the disk's interface (into the queue on the stack).
    void AddDirectory(const std::string& path) {
        if (path.empty()) return;
        for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            const std::string part = path.substr(0, slash);
            if (!EntryOf(*disk_, part)) disk_->CreateDirectory(part.c_str(), 0);
            if (slash == std::string::npos) break;
        }
    }
    void AddFile(const std::string& path, const std::string& data) {
        AddDirectory(path.substr(0, path.rfind('/')));
        WriteString(*disk_, path.c_str(), data);
    }

    // What a fresh reader sees now: the MemoryDisk itself, or after the queue
    // drained a second stack with an empty cache on the same bucket.
    KelvorDiskAPI& Stored() {
        if (!stack_) return *disk_;
        EXPECT_TRUE(stack_->Drain()) << "the queue did not drain";
        readers_.push_back(NewStack("reader" + std::to_string(readers_.size())));
        return readers_.back()->Disk();
    }
    std::optional<std::string> StoredFile(KelvorDiskAPI& stored, const std::string& path) {
        const auto entry = EntryOf(stored, path);
        if (!entry || entry->isDirectory) return std::nullopt;
        return ReadAll(stored, path.c_str());
    }

    WebDavHarness& Harness() { return *harness_; }
    // What the view serves, as it was handed over.
    KelvorDiskAPI& Served() { return *disk_; }
    const std::string& Base() const { return base_; }
    KDTestTempDir temp;

private:
    std::unique_ptr<KDTestStack> NewStack(const std::string& name) {
        const std::string folder = temp.File(name);
        if (mkdir(folder.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + folder);
        KDTestStack::Settings settings;
        settings.bucket = bucket_->Name();
        settings.cacheFolder = folder + "/service";
        settings.mountPath = folder + "/mnt";
        KDTestStack::WriteSettingsFile(folder + "/settings.xml", settings);
        return std::make_unique<KDTestStack>(folder + "/settings.xml", folder + "/cache");
    }

    std::unique_ptr<KDTestStackBucket> bucket_;          // the stack's bucket; null on a MemoryDisk
    std::unique_ptr<KDTestStack> stack_;                 // the served stack; null on a MemoryDisk
    std::vector<std::unique_ptr<KDTestStack>> readers_;  // second stacks made by Stored()
    std::unique_ptr<WebDavHarness> harness_;             // the view
    KelvorDiskAPI* disk_ = nullptr;                      // what the view serves
    std::string base_;                                   // the disk's URL
};

TEST_P(WebDavClients, LitmusFailsOnlyWhereExpected) {
    if (!HaveProgram("/usr/bin/litmus")) GTEST_SKIP() << "litmus is not installed";
    AddDirectory("/lit");
    const KDTestProcess::Result run =
        KDTestProcess::Run({"/usr/bin/litmus", "-k", Base() + "/lit/"}, {}, std::chrono::seconds(240));
    ASSERT_FALSE(run.timedOut) << run.output;
    // Progress lines name a test ("12. propget....") and later its result; a
    // result belongs to the last test named before it, also across lines.
    std::set<std::string> failed;
    const std::regex token("(\\d+)\\. ([A-Za-z0-9_]+)[. ]|-> running `([a-z]+)'|\\bFAIL\\b");
    std::string suite, current;
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), token), end; it != end; ++it) {
        const std::smatch& m = *it;
        if (m[3].matched)
            suite = m[3];
        else if (m[1].matched)
            current = suite + "/" + m[1].str() + "." + m[2].str();
        else if (!current.empty())
            failed.insert(current);
    }
    std::string line;
    std::set<std::string> expected;
    std::istringstream list(ReadFileText(KD_LITMUS_EXPECTED));
    while (std::getline(list, line))
        if (!line.empty() && line[0] != '#') expected.insert(line.substr(0, line.find(' ')));
    for (const std::string& name : failed) EXPECT_TRUE(expected.count(name)) << "unexpected failure " << name;
    for (const std::string& name : expected) EXPECT_TRUE(failed.count(name)) << "now passes: " << name;
    if (HasFailure()) {
        std::string names;
        for (const std::string& name : failed) names += name + "\n";
        ADD_FAILURE() << "failed:\n" << names << run.output;
    }
}

TEST_P(WebDavClients, CurlRangesAndFormUploads) {
    std::string data(1000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    AddFile("/f.bin", data);
    const std::string out = temp.File("part");
    KDTestProcess::Result r = KDTestProcess::Run({"curl", "-sS", "-f", "-r", "100-199", "-o", out, Base() + "/f.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFileText(out), data.substr(100, 100));
    r = KDTestProcess::Run({"curl", "-sS", "-f", "-r", "900-", "-o", out, Base() + "/f.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFileText(out), data.substr(900));
    r = KDTestProcess::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-r", "1000-", Base() + "/f.bin"});
    EXPECT_EQ(r.output, "416");

    const std::string local = temp.File("upload me.txt");
    WriteFileText(local, std::string(300000, 'u') + "\r\n--tail");
    AddDirectory("/up");
    const std::string token = Harness().Server().RequestToken().GetString();
    r = KDTestProcess::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F", "filename=@" + local,
                            Base() + "/up/?rv=" + token});
    EXPECT_EQ(r.output, "302");
    EXPECT_EQ(StoredFile(Stored(), "/up/upload me.txt"), ReadFileText(local));
    // Without the token nothing is stored.
    r = KDTestProcess::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                            "filename=@" + local + ";filename=other.txt", Base() + "/up/"});
    EXPECT_EQ(r.output, "500");
    EXPECT_FALSE(EntryOf(Stored(), "/up/other.txt"));
}

// The view is handed the disk as it is, names byte for byte; its own
// normalising wrapper serves a name stored in NFD under its NFC spelling.
TEST_P(WebDavClients, CurlFindsAnNfdNameUnderItsNfcSpelling) {
    AddFile("/cafe\xcc\x81.txt", "nfd");
    EXPECT_FALSE(EntryOf(Served(), "/caf\xc3\xa9.txt"));
    const std::string out = temp.File("nfd");
    KDTestProcess::Result r = KDTestProcess::Run({"curl", "-sS", "-f", "-o", out, Base() + "/caf%C3%A9.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFileText(out), "nfd");
    r = KDTestProcess::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", Base() + "/none%C3%A9.txt"});
    EXPECT_EQ(r.output, "404");
}

TEST_P(WebDavClients, CadaverScript) {
    if (!HaveProgram("/usr/bin/cadaver")) GTEST_SKIP() << "cadaver is not installed";
    const std::string local = temp.File("local.txt");
    WriteFileText(local, "cadaver was here\n");
    // cadaver runs the commands of its start-up file, then reads the terminal: the
    // script ends with "quit".
    WriteFileText(temp.File(".cadaverrc"),
                  "mkcol dir\n"
                  "put " +
                      local +
                      " dir/a.txt\n"
                      "get dir/a.txt " +
                      temp.File("back.txt") +
                      "\n"
                      "copy dir/a.txt dir/b.txt\n"
                      "move dir/b.txt dir/c.txt\n"
                      "propget dir/c.txt getcontentlength\n"
                      "lock dir/c.txt\n"
                      "unlock dir/c.txt\n"
                      "delete dir/a.txt\n"
                      "ls dir\n"
                      "quit\n");
    const KDTestProcess::Result run =
        KDTestProcess::Run({"/usr/bin/cadaver", Base() + "/"}, {{"HOME", temp.Path()}}, std::chrono::seconds(60));
    EXPECT_FALSE(run.timedOut) << run.output;
    KelvorDiskAPI& stored = Stored();
    const auto dir = EntryOf(stored, "/dir");
    EXPECT_TRUE(dir && dir->isDirectory) << run.output;
    EXPECT_FALSE(EntryOf(stored, "/dir/a.txt")) << run.output;
    EXPECT_FALSE(EntryOf(stored, "/dir/b.txt")) << run.output;
    EXPECT_EQ(StoredFile(stored, "/dir/c.txt"), "cadaver was here\n") << run.output;
    EXPECT_EQ(ReadFileText(temp.File("back.txt")), "cadaver was here\n") << run.output;
    EXPECT_NE(run.output.find("17"), std::string::npos) << "content length shown\n" << run.output;
}

TEST_P(WebDavClients, Davfs2MountCopiesListsAndCompares) {
    if (geteuid() != 0 || !HaveProgram("/usr/sbin/mount.davfs") || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "a davfs2 mount needs root, mount.davfs and /dev/fuse";
    const std::string mountPoint = temp.File("mnt");
    const std::string tree = temp.File("tree");
    const std::string cache = temp.File("cache");
    for (const std::string& dir : {mountPoint, tree, tree + "/sub", cache}) mkdir(dir.c_str(), 0700);
    // mount.davfs works in its cache as its own unprivileged user.
    chmod(temp.Path().c_str(), 0711);
    chmod(cache.c_str(), 0777);
    WriteFileText(tree + "/one.txt", "first file\n");
    WriteFileText(tree + "/sub/two.bin", std::string(200000, 'z'));
    WriteFileText(tree + "/sub/blank name.txt", "blank\n");
    // buf_size: newer kernels refuse davfs2's small default read-directory buffer.
    const std::string conf = temp.File("davfs2.conf");
    WriteFileText(conf, "ask_auth 0\nuse_locks 0\nbuf_size 64\ncache_dir " + cache + "\ndelay_upload 0\nsecrets " +
                            temp.File("secrets") + "\n");
    WriteFileText(temp.File("secrets"), "");
    chmod(temp.File("secrets").c_str(), 0600);
    const KDTestProcess::Result mount = KDTestProcess::Run(
        {"/usr/sbin/mount.davfs", Base() + "/", mountPoint, "-o", "conf=" + conf}, {}, std::chrono::seconds(60));
    if (mount.exitCode != 0) GTEST_SKIP() << "mount.davfs could not mount here: " << mount.output;
    const KDTestProcess::Result copy =
        KDTestProcess::Run({"cp", "-r", tree, mountPoint + "/copy"}, {}, std::chrono::seconds(60));
    EXPECT_EQ(copy.exitCode, 0) << copy.output;
    const KDTestProcess::Result list = KDTestProcess::Run({"ls", "-R", mountPoint}, {}, std::chrono::seconds(60));
    EXPECT_NE(list.output.find("blank name.txt"), std::string::npos) << list.output;
    const KDTestProcess::Result diff =
        KDTestProcess::Run({"diff", "-r", tree, mountPoint + "/copy"}, {}, std::chrono::seconds(60));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    const KDTestProcess::Result unmount =
        KDTestProcess::Run({"/usr/bin/umount", mountPoint}, {}, std::chrono::seconds(60));
    EXPECT_EQ(unmount.exitCode, 0) << unmount.output;
    // Unmounting waits for davfs2's uploads: everything is on the disk now.
    KelvorDiskAPI& stored = Stored();
    EXPECT_EQ(StoredFile(stored, "/copy/sub/two.bin"), std::string(200000, 'z'));
    EXPECT_EQ(StoredFile(stored, "/copy/sub/blank name.txt"), "blank\n");
}

INSTANTIATE_TEST_SUITE_P(Disks, WebDavClients, ::testing::Values(DavDisk::Memory, DavDisk::Stack), DavDiskName);

}  // namespace
