/*
 * Covers what the program learns about its host and users: distribution name, folder owners,
 * regular users, computer name, addresses and a set of fixed answers. Where the facts come from a
 * system file, the test writes its own and points a KelvorPortEnvironment at it, held in a
 * ScopedPortEnvironment; the others ask the running machine, in part comparing with the matching
 * system calls. Failure takes a different form from function to function: a fallback text, an id
 * with all bits set, false, or a KDException.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "RuntimeTestSupport.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortDistro.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortHost.h"
#include "foundation/KelvorPortStubs.h"
#include "foundation/KelvorPortUsers.h"
#include "foundation/KelvorStringArray.h"

namespace {

// Only the path of the release file is replaced; the other members keep their defaults.
KelvorPortEnvironment WithOsRelease(const std::string& path) {
    KelvorPortEnvironment environment;
    environment.osReleasePath = path.c_str();
    return environment;
}

}  // namespace

TEST(PortDistro, PrettyNameFromTheOsReleaseFixture) {
    TempTree tree;
    // The name starts after PRETTY_NAME=" and ends at the closing quote, the line break or the end
    // of the file, whichever comes first, so "Two\nlines" gives Two. An empty quoted name stays
    // empty, while a missing or unquoted one gives the fallback.
    const struct {
        const char* content;
        const char* expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 10 (buster)\"\nID=debian\n",
         "Debian GNU/Linux 10 (buster)"},
        {"PRETTY_NAME=\"Ubuntu 22.04\"", "Ubuntu 22.04"},
        {"PRETTY_NAME=\"Cut in the middle", "Cut in the middle"},
        {"PRETTY_NAME=\"Two\nlines\"", "Two"},
        {"PRETTY_NAME=\"\"\n", ""},
        {"NAME=Debian\nID=debian\n", "unknown Linux"},
        {"PRETTY_NAME=Unquoted\n", "unknown Linux"},
        {"", "unknown Linux"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = tree.File("os-release-" + std::to_string(n++), c.content);
        ScopedPortEnvironment seam(WithOsRelease(path));
        EXPECT_STREQ(GetLinuxDistroInfo(), c.expected) << c.content;
    }
    {
        ScopedPortEnvironment seam(WithOsRelease(tree.Path("missing")));
        EXPECT_STREQ(GetLinuxDistroInfo(), "unknown Linux");
    }
    {
        ScopedPortEnvironment seam(WithOsRelease(tree.Fifo("fifo")));  // never blocks
        EXPECT_STREQ(GetLinuxDistroInfo(), "unknown Linux");
    }
}

TEST(PortUsers, FolderOwnerComesFromTheNearestExistingAncestor) {
    TempTree tree;
    const std::string owned = tree.Dir("owned");
    chown(owned.c_str(), kNobody, kNogroup);
    unsigned uid = 0, gid = 0;
    // Neither missing nor too exists, so the search climbs to owned and reports its ids.
    GetFolderUserIdAndGroup(CStr((owned + "/missing/too").c_str()), uid, gid);
    EXPECT_EQ(uid, kNobody);
    EXPECT_EQ(gid, kNogroup);
    // Both ids still hold the values of the call above, so the checks also show that a failed
    // search overwrites them.
    GetFolderUserIdAndGroup(CStr("/kd-no-such-top/a/b"), uid, gid);  // the root itself is never asked
    EXPECT_EQ(uid, 0xFFFFFFFFu);
    EXPECT_EQ(gid, 0xFFFFFFFFu);
    GetFolderUserIdAndGroup(CStr("relative-missing"), uid, gid);
    EXPECT_EQ(uid, 0xFFFFFFFFu);
}

TEST(PortUsers, RegularUsersAreThoseWithAnExistingHomeUnderHome) {
    // The fixture reaches the temporary tree by way of /home/.., which resolves only if /home
    // exists.
    if (!DirectoryExistsUTF8("/home")) GTEST_SKIP() << "no /home";
    TempTree tree;
    const std::string home = tree.Dir("alice");
    // The homes of alice and bob begin with /home/ as text but lead through .. to folders in the
    // tree, so nothing has to be created in the real /home. The ghost entry has the right prefix
    // but no folder; root and svc have homes elsewhere.
    const std::string passwd = tree.File("passwd",
                                         "root:x:0:0:root:/root:/bin/bash\n"
                                         "alice:x:1000:1000::/home/../" +
                                             home +
                                             ":/bin/bash\n"
                                             "ghost:x:1001:1001::/home/kd-no-such-user-dir:/bin/bash\n"
                                             "svc:x:999:999::/var/lib/svc:/usr/sbin/nologin\n"
                                             "bob:x:1002:1002::/home/../" +
                                             tree.Root() + ":/bin/sh\n");
    KelvorPortEnvironment environment;
    environment.passwdPath = passwd.c_str();
    ScopedPortEnvironment seam(environment);
    KelvorStringArray users;
    GetRegularUsers(users);
    // An ASSERT, because the lines below index the array and must not run with fewer entries.
    ASSERT_EQ(users.Count(), 2);
    EXPECT_STREQ(*users[0], "alice");
    EXPECT_STREQ(*users[1], "bob");
}

TEST(PortUsers, ProcessUserAndFixedAnswers) {
    // Starting at 1 rather than 0 lets an untouched value show up when the tests run as root.
    unsigned uid = 1, gid = 1;
    GetRunningUserIdAndGroup(uid, gid);
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    // The name is looked up from the real user id, whereas the ids above are the effective ones.
    const passwd* self = getpwuid(getuid());
    ASSERT_NE(self, nullptr);
    EXPECT_STREQ(GetSystemUserForCurrentProcess(), self->pw_name);
    EXPECT_STREQ(GetDisplayNameForUser("someone", true), "someone");
    try {
        GetQualifiedUsername("someone");
        FAIL() << "no exception";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xNotImplemented);
        EXPECT_TRUE(e.message.IsEmpty());
    }
}

TEST(PortHost, ComputerNameIsCutToTheBuffer) {
    char real[256] = {};
    // gethostname need not terminate a name it cuts, so the last byte of the zeroed buffer is kept
    // out of its reach.
    ASSERT_EQ(gethostname(real, sizeof real - 1), 0);
    EXPECT_STREQ(GetComputerNameUTF8(), real);
    // Filled without a terminator, so the comparison depends on the function writing one: three
    // bytes hold two characters and the zero. A cut name still counts as success.
    char small[3] = {'?', '?', '?'};
    EXPECT_TRUE(GetComputerNameUTF8(small, sizeof small));
    EXPECT_EQ(std::string(small), std::string(real).substr(0, 2));
    EXPECT_FALSE(GetComputerNameUTF8(nullptr, 10));
}

TEST(PortHost, AddressesResolveLocallyAndFailuresRaise) {
    // Addresses are returned in network byte order, hence htonl around the value written in
    // reading order.
    EXPECT_EQ(DNSResolveName("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(DNSResolveName("10.1.2.3"), htonl(0x0A010203));
    EXPECT_EQ(DNSResolveName("localhost"), htonl(0x7F000001));
    EXPECT_THROW(DNSResolveName(nullptr), KDException);
    char address[16] = {};
    // A machine with no suitable address skips these checks. Sixteen bytes hold the longest dotted
    // address, 15 characters, and its zero.
    if (GetHostIPAddress(nullptr, address)) {
        in_addr parsed;
        EXPECT_EQ(inet_pton(AF_INET, address, &parsed), 1) << address;
        EXPECT_STRNE(address, "127.0.0.1");
    }
}

TEST(PortHost, SmallHostFacts) {
    EXPECT_EQ(GetPlatform(), PlatformVersionLinux);
    const unsigned char wire[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    uint64_t raw;
    // Copying the bytes as they would arrive keeps the expected value the same on little-endian
    // and big-endian machines.
    memcpy(&raw, wire, sizeof raw);
    EXPECT_EQ(ntohll(raw), 0x0102030405060708ULL);
    char buffer[16];
    // The smallest int is written as a subtraction because 2147483648 does not fit an int. It has
    // no positive counterpart, so negating it first would overflow.
    EXPECT_STREQ(_itoa(-2147483647 - 1, buffer, 16), "-2147483648");
    // The last argument does not act as a number base: with 2 the text is still 42, not 101010.
    EXPECT_STREQ(_itoa(42, buffer, 2), "42");
}

TEST(PortStubs, FixedAnswers) {
    EXPECT_FALSE(IsMappedDrive('C'));
    EXPECT_TRUE(EnsureBackupAndRestorePrivileges());
    EXPECT_EQ(GetWindowsVersion(), 0);
    EXPECT_EQ(GetMacVersion(), 0);
    EXPECT_FALSE(HasResourceFork("/tmp"));
    EXPECT_FALSE(IsFATVolume("/tmp"));
    // On Linux this path is a symbolic link, yet the answer is false, so a caller cannot detect
    // links with this function.
    EXPECT_FALSE(IsSymbolicLinkUTF8("/proc/self/exe"));
    EXPECT_FALSE(ImpersonateNetworkUserUTF8("u", "p"));
    EXPECT_EQ(GetAvailableLocalDrives(), 0xFFFFFFFFu);
    // Both outputs start with values other than the expected ones, so the checks prove that the
    // call clears them.
    char* data = reinterpret_cast<char*>(1);
    int length = 7;
    GetDirectoryAttributes("/tmp", data, length);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(SanitizeWin32FileAttributes(0x27u, true), 0x27u);
}
