// Round trips over random entries, plain and encrypted: the parse of a built
// pointer name gives the fields it was built from, and building from the
// parsed fields gives the same name byte for byte (listings look pointers up
// by the rebuilt name).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "diskformats/AdvAttributes.h"
#include "diskformats/AdvMarker.h"
#include "diskformats/AdvNameCipher.h"
#include "diskformats/AdvObjectName.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// The one generator random_ feeds the key and the entries alike, so each value depends on the
// order of the draws before it. SetUp draws the key first; the test then builds a name, parses it
// into a work buffer, decrypts the name field there when cipher_ is set, and builds again from the
// parsed fields.
class NameRoundTrip : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The 32 key bytes are drawn in the plain run too. Both runs then start their entries from
        // the same generator state and meet the same 3000 cases.
        unsigned char key[32];
        for (auto& b : key) b = static_cast<unsigned char>(random_());
        if (GetParam()) cipher_ = std::make_unique<AdvNameCipher>(key);
    }

    // Bytes 1-255; '/' only when allowed.
    std::string RandomText(size_t maxLength, bool allowSlash) {
        std::string text(std::uniform_int_distribution<size_t>(0, maxLength)(random_), ' ');
        for (auto& c : text) {
            // A slash is drawn again rather than replaced. The range starts at 1 because names are
            // passed as C strings, which a NUL would cut short.
            do c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random_));
            while (!allowSlash && c == '/');
        }
        return text;
    }
    // Mostly the characters that need escaping, so every rule is met often.
    std::string RandomValue() {
        static const std::string awkward = "-_/\\*\":@\x01\x7f\x80\xff";
        std::string value = RandomText(12, true);
        for (auto& c : value)
            if (random_() % 2 == 0) c = awkward[random_() % awkward.size()];
        return value;
    }
    CStr RandomAttributes() {
        CStr text;
        const int pairs = std::uniform_int_distribution<int>(0, 4)(random_);
        // Items go in as key and value, each ended by a NUL: two pairs give four items and four
        // NULs. An item without its partner would be refused by the builder.
        for (int i = 0; i < 2 * pairs; ++i) {
            const std::string item = RandomValue();
            text.CoreAddChars(item.data(), static_cast<unsigned>(item.size()));
            text.AddChar('\0');
        }
        return text;
    }
    std::string RandomMarker() {
        KDFakeClock clock;
        clock.SetWallTime(static_cast<time_t>(random_()));
        char marker[kMarkerBufferSize];
        CreateMarker(marker, clock);
        return marker;
    }
    // Zero and INT64_MAX get a quarter of the draws each, since a uniform draw would practically
    // never hit them. The third case also gives negative sizes.
    int64_t RandomSize() {
        switch (random_() % 4) {
            case 0:
                return 0;
            case 1:
                return INT64_MAX;
            case 2:
                return std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(random_);
            default:
                return std::uniform_int_distribution<int64_t>(0, 1'000'000'000'000)(random_);
        }
    }

    std::mt19937_64 random_{20261216};
    std::unique_ptr<AdvNameCipher> cipher_;  // null: plain names
};

TEST_P(NameRoundTrip, RandomEntriesBothDirections) {
    int built = 0;
    for (int i = 0; i < 3000; ++i) {
        // Every tenth case may reach 900 bytes, the other 2700 at most 120. That split is what the
        // bounds on built at the end rely on.
        const std::string name = RandomText(i % 10 == 0 ? 900 : 120, false);
        const std::string marker = RandomMarker();
        const std::string parent = random_() % 5 == 0 ? "ROOT" : RandomMarker();
        const bool isDirectory = random_() % 3 == 0;
        const int64_t size = RandomSize();
        const auto blockSize = static_cast<int32_t>(random_());
        const CStr attributes = RandomAttributes();
        SCOPED_TRACE(testing::Message() << "case " << i);

        CStr objectName;
        const auto refused = ThrownBy([&] {
            objectName = GetObjectName(name.c_str(), marker.c_str(), parent.c_str(), isDirectory, size, blockSize,
                                       attributes, cipher_.get());
        });
        if (refused) {
            // Only a name the parser would not take is refused.
            ASSERT_EQ(refused.code, xInvalidFilename);
            ASSERT_EQ(refused.message.rfind("Object name too long: ", 0), 0u) << refused.message;
            // The message is the prefix followed by the refused name, so the rest of its length is
            // the name's length. A refused name that would have fitted fails here.
            ASSERT_GT(refused.message.size() - strlen("Object name too long: "), kMaxAdvObjectName);
            continue;
        }
        ++built;

        // The fields of out point into work, so work has to live as long as they are read.
        AdvNameWorkBuffer work;
        AdvObjectName out;
        ASSERT_EQ(ParseAdvObjectName(objectName, work, out), 0) << objectName.GetString();
        EXPECT_EQ(out.parentMarker, parent);
        EXPECT_EQ(out.marker, marker);
        EXPECT_EQ(out.isDirectory, isDirectory);
        // A directory pointer stores neither size nor block size, so the random values given to
        // the builder come back as 0.
        EXPECT_EQ(out.size, isDirectory ? 0 : size);
        EXPECT_EQ(out.number, isDirectory ? 0 : blockSize);
        // Decrypts in place, keyed by the parsed marker. It must come before the rebuild, because
        // the builder encrypts the name again.
        if (cipher_) cipher_->DecryptFilename(out.name, out.marker);
        EXPECT_EQ(std::string(out.name), name);
        const CStr decoded = DecodeAttributes(std::string_view(out.attributes, out.attributesLength));
        EXPECT_EQ(std::string(decoded.GetString(), decoded.GetLength()),
                  std::string(attributes.GetString(), attributes.GetLength()));

        // Byte equality also requires the encryption to give the same result for the same name and
        // marker.
        const CStr rebuilt = GetObjectName(out.name, out.marker, out.parentMarker, out.isDirectory, out.size,
                                           out.number, decoded, cipher_.get());
        ASSERT_EQ(std::string(rebuilt.GetString(), rebuilt.GetLength()),
                  std::string(objectName.GetString(), objectName.GetLength()));
    }
    // Most cases fit; the long names exercise the refusal.
    EXPECT_GT(built, 2500);
    EXPECT_LT(built, 3000);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, NameRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
