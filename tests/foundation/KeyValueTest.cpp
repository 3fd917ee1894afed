// Key/value attribute texts and their "-+-" wire form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/CStr.h"

namespace {

// Uses the stored length, because the packed form has NULs inside that would end a C string early.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Builds the expected packed form: each key and each value is followed by its own NUL, so the pair
// "uid" and "0" takes six bytes, 3 + 1 + 1 + 1.
std::string Pairs(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::string packed;
    for (const auto& [key, value] : pairs) {
        packed += key;
        packed.push_back('\0');
        packed += value;
        packed.push_back('\0');
    }
    return packed;
}

TEST(KeyValue, SetGetRemove) {
    CStr kv;
    kv.SetKV("mode", "33188");
    kv.SetIntKV("uid", -5);
    // Above the signed 32-bit maximum of 2147483647, so a detour through a signed int would show
    // up as a negative number.
    kv.SetUIntKV("size", 4000000000u);
    kv.SetInt64KV("mtime", 1LL << 40);
    EXPECT_EQ(Bytes(kv), Pairs({{"mode", "33188"}, {"uid", "-5"}, {"size", "4000000000"}, {"mtime", "1099511627776"}}));
    EXPECT_STREQ(kv.GetKV("mode"), "33188");
    EXPECT_EQ(kv.GetIntKV("uid", 0), -5);
    EXPECT_EQ(kv.GetUIntKV("size", 0), 4000000000u);
    EXPECT_EQ(kv.GetInt64KV("mtime", 0), 1LL << 40);
    EXPECT_EQ(kv.GetKV("Mode"), nullptr) << "keys compare case-sensitively";
    // A key must match in full; being a prefix of "mode" is not enough.
    EXPECT_EQ(kv.GetKV("mod"), nullptr);
    EXPECT_EQ(kv.GetIntKV("absent", 17), 17);

    // A changed key moves to the end.
    kv.SetKV("mode", "16877");
    EXPECT_EQ(Bytes(kv), Pairs({{"uid", "-5"}, {"size", "4000000000"}, {"mtime", "1099511627776"}, {"mode", "16877"}}));
    EXPECT_TRUE(kv.RemoveKV("size"));
    EXPECT_FALSE(kv.RemoveKV("size"));
    EXPECT_EQ(Bytes(kv), Pairs({{"uid", "-5"}, {"mtime", "1099511627776"}, {"mode", "16877"}}));
}

TEST(KeyValue, NumbersReadLikeStrtol) {
    CStr kv;
    kv.SetKV("a", "  42abc");
    kv.SetKV("b", "-7");
    kv.SetKV("c", "x1");
    EXPECT_EQ(kv.GetIntKV("a", 0), 42);
    EXPECT_EQ(kv.GetInt64KV("b", 0), -7);
    // The default is for absent keys: a value that is present but has no leading number reads as
    // 0, not 99.
    EXPECT_EQ(kv.GetUIntKV("c", 99), 0u);
}

TEST(KeyValue, NullKeyOrValueIsIgnored) {
    CStr kv;
    // Neither a null key nor a null value leaves a trace, so not even a bare key is stored.
    kv.SetKV(nullptr, "v");
    kv.SetKV("k", nullptr);
    kv.SetIntKV(nullptr, 1);
    EXPECT_TRUE(kv.IsEmpty());
    EXPECT_EQ(kv.GetKV(nullptr), nullptr);
    EXPECT_FALSE(kv.RemoveKV(nullptr));
}

// A value taken from the string itself survives the string's rearrangement.
TEST(KeyValue, SettingFromOwnValueIsSafe) {
    CStr kv;
    kv.SetKV("a", "first value long enough to matter");
    kv.SetKV("b", "2");
    // The argument points into kv's own text, while setting an existing key removes the old pair
    // and appends the new one. The value must therefore be preserved before the old pair goes.
    kv.SetKV("a", kv.GetKV("a"));
    kv.SetKV("c", kv.GetKV("b"));
    EXPECT_EQ(Bytes(kv), Pairs({{"b", "2"}, {"a", "first value long enough to matter"}, {"c", "2"}}));
}

TEST(KeyValue, EncodedForm) {
    struct Case {
        std::string packed;
        const char* encoded;
    };
    const std::vector<Case> cases = {
        {Pairs({{"mode", "33188"}}), "mode-+-33188-+-"},
        {Pairs({{"mode", "33188"}, {"uid", "0"}}), "mode-+-33188-+-uid-+-0-+-"},
        {"", ""},
        // An empty value ends the encoding there.
        {Pairs({{"mode", ""}, {"uid", "0"}}), "mode-+-"},
    };
    for (const Case& c : cases) {
        const CStr kv = [&] {
            CStr s;
            // Added with an explicit length, since the packed text contains NULs.
            s.CoreAddChars(c.packed.data(), static_cast<unsigned>(c.packed.size()));
            return s;
        }();
        // Starts non-empty to show that the output is replaced, even by an empty encoding.
        CStr out("stale");
        EXPECT_STREQ(kv.GetEncodedKVPairs(out), c.encoded);
        EXPECT_STREQ(out.GetString(), c.encoded);
    }
}

TEST(KeyValue, DecodedForm) {
    struct Case {
        const char* encoded;
        std::string packed;
    };
    // Only complete pairs are taken: in "mode-+-33188-+-tail" the last part has no closing
    // separator and is dropped.
    const std::vector<Case> cases = {
        {"mode-+-33188-+-", Pairs({{"mode", "33188"}})},
        {"mode-+-33188-+-uid-+-0-+-", Pairs({{"mode", "33188"}, {"uid", "0"}})},
        {"mode-+-33188-+-tail", Pairs({{"mode", "33188"}})},
        {"", ""},
        {"no separator", ""},
    };
    for (const Case& c : cases) {
        CStr kv;
        kv.SetKVPairs(c.encoded);
        EXPECT_EQ(Bytes(kv), c.packed) << c.encoded;
    }
    CStr kv;
    kv.SetKVPairs(nullptr);
    EXPECT_TRUE(kv.IsEmpty());
}

TEST(KeyValue, EncodedFormRoundTrips) {
    CStr kv;
    kv.SetKV("mode", "33188");
    // A space and an equals sign pass through the wire form unchanged.
    kv.SetKV("xattr", "a b=c");
    CStr wire;
    kv.GetEncodedKVPairs(wire);
    CStr back;
    back.SetKVPairs(wire.GetString());
    EXPECT_EQ(Bytes(back), Bytes(kv));
    EXPECT_STREQ(back.GetKV("xattr"), "a b=c");
}

}  // namespace
