// One name through each local view over a MemoryDisk: the view's own
// normalising wrapper finds a name stored in NFD under its NFC spelling, and
// a missing name costs the disk one look-up per spelling (two with Unicode
// characters, one for ASCII), as it would with a single wrapper.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "localaccess/FuseHandlers.h"
#include "tests/localaccess/FuseTestSupport.h"
#include "tests/localaccess/WebDavHarness.h"

namespace {

struct NameFormCase {
    const char* name;
    const char* stored;  // the seeded file; null: nothing is stored
    const char* asked;   // the path asked for
    bool found;
    int lookups;  // GetDirectoryEntry calls that reach the disk
};

const NameFormCase kNameFormCases[] = {
    {"NfdStoredNfcAsked", "/cafe\xcc\x81", "/caf\xc3\xa9", true, 2},
    {"NfcStoredNfcAsked", "/caf\xc3\xa9", "/caf\xc3\xa9", true, 1},
    {"MissingNonAscii", nullptr, "/caf\xc3\xa9", false, 2},
    {"MissingNonAsciiInNfdFolder", nullptr, "/d\xc3\xa9j\xc3\xa0/none\xc3\xa9", false, 2},
    {"MissingAscii", nullptr, "/cafe", false, 1},
};

std::string CaseName(const ::testing::TestParamInfo<NameFormCase>& info) { return info.param.name; }

// Percent-encodes the bytes outside ASCII.
std::string UrlPath(const std::string& path) {
    std::string url;
    for (const unsigned char c : path) {
        if (c < 0x80) {
            url += char(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            url += hex;
        }
    }
    return url;
}

class FuseNameForms : public FuseHandlerTest, public ::testing::WithParamInterface<NameFormCase> {};

TEST_P(FuseNameForms, GetattrFindsEitherFormWithOneLookupPerForm) {
    const NameFormCase& c = GetParam();
    disk_.AddDirectory("/de\xcc\x81ja\xcc\x80");
    if (c.stored) disk_.AddFile(c.stored, "x");
    struct stat st {};
    EXPECT_EQ(FuseGetattr(c.asked, &st), c.found ? 0 : -ENOENT);
    EXPECT_EQ(disk_.CallCount(DiskCall::GetDirectoryEntry), c.lookups);
    if (c.found) {
        EXPECT_EQ(st.st_size, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, FuseNameForms, ::testing::ValuesIn(kNameFormCases), CaseName);

class WebDavNameForms : public ::testing::TestWithParam<NameFormCase> {
protected:
    WebDavHarness harness{{"/Photos"}};
    MemoryDisk& disk = harness.Disk();
};

TEST_P(WebDavNameForms, HeadFindsEitherFormWithOneLookupPerForm) {
    const NameFormCase& c = GetParam();
    disk.AddDirectory("/de\xcc\x81ja\xcc\x80");
    if (c.stored) disk.AddFile(c.stored, "x");
    const std::string answer = harness.Raw("HEAD /Photos" + UrlPath(c.asked) + " HTTP/1.1\r\nHost: " + harness.Host() +
                                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(RawStatus(answer), c.found ? 200 : 404) << answer;
    EXPECT_EQ(disk.CallCount(DiskCall::GetDirectoryEntry), c.lookups);
    if (c.found) {
        EXPECT_NE(answer.find("Content-Length: 1\r\n"), std::string::npos) << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, WebDavNameForms, ::testing::ValuesIn(kNameFormCases), CaseName);

}  // namespace
