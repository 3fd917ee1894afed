// Real WebDAV clients from Debian against the view on 127.0.0.1 over plain
// HTTP, with a MemoryDisk behind it: curl, cadaver, litmus and a davfs2 mount.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/localaccess/WebDavHarness.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"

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

class WebDavClients : public ::testing::Test {
protected:
    WebDavHarness harness{{"/Photos"}, 8};
    MemoryDisk& disk = harness.Disk();
    KDTestTempDir temp;
    std::string base = "http://" + harness.Host() + "/Photos";
};

TEST_F(WebDavClients, LitmusFailsOnlyWhereExpected) {
    if (!HaveProgram("/usr/bin/litmus")) GTEST_SKIP() << "litmus is not installed";
    disk.AddDirectory("/lit");
    const KDTestProcess::Result run =
        KDTestProcess::Run({"/usr/bin/litmus", "-k", base + "/lit/"}, {}, std::chrono::seconds(240));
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

TEST_F(WebDavClients, CurlRangesAndFormUploads) {
    std::string data(1000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    disk.AddFile("/f.bin", data);
    const std::string out = temp.File("part");
    KDTestProcess::Result r = KDTestProcess::Run({"curl", "-sS", "-f", "-r", "100-199", "-o", out, base + "/f.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFileText(out), data.substr(100, 100));
    r = KDTestProcess::Run({"curl", "-sS", "-f", "-r", "900-", "-o", out, base + "/f.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFileText(out), data.substr(900));
    r = KDTestProcess::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-r", "1000-", base + "/f.bin"});
    EXPECT_EQ(r.output, "416");

    const std::string local = temp.File("upload me.txt");
    WriteFileText(local, std::string(300000, 'u') + "\r\n--tail");
    disk.AddDirectory("/up");
    const std::string token = harness.Server().RequestToken().GetString();
    r = KDTestProcess::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F", "filename=@" + local,
                            base + "/up/?rv=" + token});
    EXPECT_EQ(r.output, "302");
    EXPECT_EQ(disk.FileData("/up/upload me.txt"), ReadFileText(local));
    // Without the token nothing is stored.
    r = KDTestProcess::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                            "filename=@" + local + ";filename=other.txt", base + "/up/"});
    EXPECT_EQ(r.output, "500");
    EXPECT_FALSE(disk.Exists("/up/other.txt"));
}

TEST_F(WebDavClients, CadaverScript) {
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
        KDTestProcess::Run({"/usr/bin/cadaver", base + "/"}, {{"HOME", temp.Path()}}, std::chrono::seconds(60));
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_TRUE(disk.IsDirectory("/dir")) << run.output;
    EXPECT_FALSE(disk.Exists("/dir/a.txt")) << run.output;
    EXPECT_FALSE(disk.Exists("/dir/b.txt")) << run.output;
    EXPECT_EQ(disk.FileData("/dir/c.txt"), "cadaver was here\n") << run.output;
    EXPECT_EQ(ReadFileText(temp.File("back.txt")), "cadaver was here\n") << run.output;
    EXPECT_NE(run.output.find("17"), std::string::npos) << "content length shown\n" << run.output;
}

TEST_F(WebDavClients, Davfs2MountCopiesListsAndCompares) {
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
        {"/usr/sbin/mount.davfs", base + "/", mountPoint, "-o", "conf=" + conf}, {}, std::chrono::seconds(60));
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
    EXPECT_EQ(disk.FileData("/copy/sub/two.bin"), std::string(200000, 'z'));
    EXPECT_EQ(disk.FileData("/copy/sub/blank name.txt"), "blank\n");
}

}  // namespace
