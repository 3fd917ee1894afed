/*
 * Checks the host that GetS3PlusServerHost derives from a disk name and a server count.
 * ServerNumber takes such a host apart with the domain from KDEndpoints, so the tests assert on
 * the region prefix and the number without spelling out the domain.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "diskcore/PlusServerHost.h"
#include "network/KDEndpoints.h"

namespace {

const std::string hex32 = "052fc4e6e684416c07c291703b24599c";

// The number between "s" and the domain; -1 when the host has another shape.
int ServerNumber(const std::string& host, const std::string& prefix) {
    const std::string domain = KDEndpoints::Get(KDEndpoint::PlusServerDomain).GetString();
    // The size test leaves room for at least one digit. Without it an empty digit string would
    // pass the check below, and std::stoi would throw on it.
    if (host.rfind(prefix + "s", 0) != 0 || host.size() <= prefix.size() + 1 + domain.size()) return -1;
    if (host.compare(host.size() - domain.size(), domain.size(), domain) != 0) return -1;
    const std::string digits = host.substr(prefix.size() + 1, host.size() - prefix.size() - 1 - domain.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(digits);
}

TEST(PlusServerHost, RegionPrefixAndServerNumber) {
    const std::string eu = GetS3PlusServerHost(("kd2-" + hex32 + "-eu/Data").c_str(), 40).GetString();
    const int euServer = ServerNumber(eu, "eu-");
    EXPECT_GE(euServer, 0);
    EXPECT_LT(euServer, 40);

    std::set<int> seen;
    for (int disk = 0; disk < 200; ++disk) {
        const std::string name = "kd2-" + hex32 + "-us/Disk" + std::to_string(disk);
        const int server = ServerNumber(GetS3PlusServerHost(name.c_str(), 40).GetString(), "");
        ASSERT_GE(server, 0) << name;
        ASSERT_LT(server, 40) << name;
        // 200 disks over 40 servers average five each, so the set of distinct numbers would stay
        // small only if the hash clustered.
        seen.insert(server);
    }
    // The hash spreads disks over the servers.
    EXPECT_GT(seen.size(), 20u);
}

TEST(PlusServerHost, CaseDoesNotMatter) {
    const std::string lower = "kd2-" + hex32 + "-us/photos";
    const std::string upper = "KD2-" + std::string("052FC4E6E684416C07C291703B24599C") + "-US/PHOTOS";
    EXPECT_STREQ(GetS3PlusServerHost(lower.c_str(), 40), GetS3PlusServerHost(upper.c_str(), 40));
}

TEST(PlusServerHost, ShortNamesReadNothingPastTheEnd) {
    // Built on the heap at their exact size so AddressSanitizer sees a read past the end.
    for (const char* text :
         {"", "k", "kd2-", "kd2-052fc4e6e684416c07c291703b24599c-e", "kd2-052fc4e6e684416c07c291703b24599c-eu"}) {
        const size_t length = strlen(text);
        std::unique_ptr<char[]> exact(new char[length + 1]);
        memcpy(exact.get(), text, length + 1);
        const std::string host = GetS3PlusServerHost(exact.get(), 40).GetString();
        // The region counts only when it is complete: "kd2-" (4) plus 32 hex digits plus "-eu" (3)
        // makes 39 characters. The text ending in "-e" has 38 and must get a host without a
        // prefix.
        EXPECT_EQ(host.rfind("eu-", 0) == 0, length == 39) << text;
        EXPECT_GE(ServerNumber(host, length == 39 ? "eu-" : ""), 0) << text;
    }
    // A null name and a server count of zero or below must still give a well-formed host, with
    // server 0.
    EXPECT_EQ(ServerNumber(GetS3PlusServerHost(nullptr, 0).GetString(), ""), 0);
    EXPECT_EQ(ServerNumber(GetS3PlusServerHost("x", -3).GetString(), ""), 0);
}

}  // namespace
