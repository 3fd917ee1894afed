// The signed header lines of share requests and the file-share client key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <map>
#include <string>

#include "foundation/KTimeText.h"
#include "network/FileShareClientKey.h"
#include "network/KDEndpoints.h"
#include "network/KDWebServices.h"

namespace {

// Splits the text at CR LF and each line at its first ": ", so a value that itself contains ": "
// stays whole. Lines are counted apart from the map, because a repeated name would overwrite its
// earlier entry and go unseen.
std::map<std::string, std::string> HeaderLines(const std::string& text, int* lines) {
    std::map<std::string, std::string> out;
    *lines = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
        // Without this exit, npos + 2 would wrap round to 1 and the loop would start over near the
        // beginning of the text.
        if (end == std::string::npos) break;
        const std::string line = text.substr(pos, end - pos);
        const size_t colon = line.find(": ");
        out[line.substr(0, colon)] = line.substr(colon + 2);
        ++*lines;
        pos = end + 2;
    }
    return out;
}

// Works out the expected signature with OpenSSL directly, independent of the code under test. A
// SHA-1 digest has 20 bytes, which become 28 Base64 characters and a closing null, so 64 bytes are
// enough.
std::string HmacSha1Base64(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         digest, &length);
    unsigned char out[64] = {};
    EVP_EncodeBlock(out, digest, int(length));
    return reinterpret_cast<char*>(out);
}

// Lower-case hex digits with hyphens exactly at 8, 13, 18 and 23.
bool IsGuidForm(const std::string& key) {
    if (key.size() != 36) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (key[i] >= '0' && key[i] <= '9') || (key[i] >= 'a' && key[i] <= 'f');
        // A hyphen position accepts nothing but a hyphen, and the other 32 positions nothing but a
        // hex digit.
        if (hyphen ? key[i] != '-' : !hex) return false;
    }
    return true;
}

// The service checks shares against the agreed key: the setting's default
// is that key, and the key in use is whatever the setting holds.
TEST(FileShareClientKeyTest, TheSettingDefaultsToTheAgreedKey) {
    const std::string key = KDEndpoints::Default(KDEndpoint::FileShareClientKey);
    EXPECT_EQ(key, "59e46b73-ba9a-0534-ceeb-d543c090a631") << "the service checks shares against this key";
    EXPECT_TRUE(IsGuidForm(key)) << key;
    EXPECT_STREQ(FileShareClientKey(), KDEndpoints::Get(KDEndpoint::FileShareClientKey));
}

TEST(ShareHeadersTest, SignsTicketPathAndDate) {
    const time_t before = std::time(nullptr);
    const CStr text = KDWebServices::GetPublishFileHeaders("tick/et+1", "/disk/a b.txt", "/home/u/a b.txt", "A B");
    int lines = 0;
    // The map is not const because operator[] inserts an empty text for a missing header, which
    // then fails the comparison below.
    auto h = HeaderLines(text.GetString(), &lines);
    EXPECT_EQ(lines, 7);
    EXPECT_EQ(h["X-File-Display-Name"], "A B");
    EXPECT_EQ(h["X-Local-File-Path"], "/home/u/a b.txt");
    EXPECT_EQ(h["X-Network-File-Path"], "/disk/a b.txt");
    EXPECT_EQ(h["X-Login-Ticket"], "tick/et+1");
    EXPECT_EQ(h["Content-Type"], "text/xml");
    // The header date has whole seconds, as time_t has here, so the bounds taken before and after
    // the call include equality.
    const time_t date = HTTPTimeToTime(h["Date"].c_str());
    EXPECT_GE(date, before);
    EXPECT_LE(date, std::time(nullptr));
    // The signed text is the ticket, the network path and the date, joined by line feeds. The date
    // is taken from the header itself, since the signature must match the very text that was sent.
    // The display name and the local path are not signed.
    EXPECT_EQ(h["Authorization"],
              HmacSha1Base64(FileShareClientKey().GetString(), "tick/et+1\n/disk/a b.txt\n" + h["Date"]));
}

TEST(ShareHeadersTest, LineBreaksInValuesStartNoHeaderLines) {
    const CStr text = KDWebServices::GetPublishFileHeaders("t", "/a\r\nX-Evil: 1", "/l\nX-Evil: 2", "d\rX-Evil: 3");
    int lines = 0;
    auto h = HeaderLines(text.GetString(), &lines);
    EXPECT_EQ(lines, 7);
    EXPECT_EQ(h.count("X-Evil"), 0u);
    // CR and LF each turn into one space, so the pair leaves two spaces in the path. The signature
    // is made over this changed path, so it agrees with the header that is sent.
    EXPECT_EQ(h["X-Network-File-Path"], "/a  X-Evil: 1");
    EXPECT_EQ(h["Authorization"], HmacSha1Base64(FileShareClientKey().GetString(), "t\n/a  X-Evil: 1\n" + h["Date"]));
}

}  // namespace
