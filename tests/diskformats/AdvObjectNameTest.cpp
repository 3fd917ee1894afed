// Pointer and content object names: the parse of listed names, the builder's
// refusals, and the longest name both sides take.
#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "diskformats/AdvObjectName.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Differs from 0 and 1, the two results of a successful parse, so a result variable that starts
// with it shows that no value was returned.
constexpr int kInvalid = -1;  // "Invalid object name: %s"

// One listed name with the fields expected from it. The defaults are the values a field has when
// the name does not carry it, so a refused row needs just its name and result.
struct ParseCase {
    const char* objectName;
    int result;  // 0 pointer, 1 content object, kInvalid
    const char* parentMarker = "";
    const char* marker = "";
    const char* name = "";
    bool isDirectory = false;
    int64_t size = 0;
    int32_t number = 0;
    const char* attributes = "";
};

// The two overflow rows lie one above the type's maximum: 9223372036854775808 is INT64_MAX + 1 for
// the size, and 2147483648 is INT32_MAX + 1 for the number. Negative values are accepted in both
// fields.
const ParseCase parseCases[] = {
    // The root pointer is never split.
    {"0.dir", 0, "ROOT", "ROOT", "", true, 0, 0, ""},
    {"ROOT/m/dir", 0, "ROOT", "m", "", true, 0, 0, ""},
    {"ROOT/m/dir/", 0, "ROOT", "m", "", true, 0, 0, ""},
    {"ROOT/m/dir/docs", 0, "ROOT", "m", "docs", true, 0, 0, ""},
    {"p/m/dir/docs/mode-16877", 0, "p", "m", "docs", true, 0, 0, "mode-16877"},
    // An empty name field still consumes its slash.
    {"p/m/dir//mode-16877", 0, "p", "m", "", true, 0, 0, "mode-16877"},
    {"p/m/dir/docs/a-1/more", 0, "p", "m", "docs", true, 0, 0, "a-1"},
    {"p/m/file/a.txt/12/0", 0, "p", "m", "a.txt", false, 12, 0, ""},
    {"p/m/file/a.txt/12/0/mode-33188-uid-0", 0, "p", "m", "a.txt", false, 12, 0, "mode-33188-uid-0"},
    {"p/m/file//0/0", 0, "p", "m", "", false, 0, 0, ""},
    {"p/m/file/big/9223372036854775807/65536", 0, "p", "m", "big", false, INT64_MAX, 65536, ""},
    {"p/m/file/neg/-5/-1", 0, "p", "m", "neg", false, -5, -1, ""},
    // Any kind other than "dir" reads as a file.
    {"p/m/link/x/3/0", 0, "p", "m", "x", false, 3, 0, ""},
    {"p/m/DIR/x/3/0", 0, "p", "m", "x", false, 3, 0, ""},
    {"FILES/m/0", 1, "FILES", "m", "", false, 0, 0, ""},
    {"FILES/m/17", 1, "FILES", "m", "", false, 0, 17, ""},
    {"FILES/m", kInvalid},
    {"FILES/m/", kInvalid},
    {"FILES/m/x", kInvalid},
    {"p/m/file/a.txt", kInvalid},
    {"p/m/file/a.txt/", kInvalid},
    {"p/m/file/a.txt/12", kInvalid},
    {"p/m/file/a.txt//0", kInvalid},
    // A number that would not rebuild the same name is refused, never read as 0.
    {"p/m/file/a.txt/12x/0", kInvalid},
    {"p/m/file/a.txt/+12/0", kInvalid},
    {"p/m/file/a.txt/9223372036854775808/0", kInvalid},
    {"p/m/file/a.txt/1/2147483648", kInvalid},
    {"p//dir/x", kInvalid},
    {"/m/dir/x", kInvalid},
    {"p/m", kInvalid},
    {"p/m/", kInvalid},
    {"p", kInvalid},
    {"", kInvalid},
    {"0.dir/x", kInvalid},
    {"0.dir2", kInvalid},
};

TEST(ParseAdvObjectName, TableOfNames) {
    for (const auto& c : parseCases) {
        SCOPED_TRACE(c.objectName);
        // A new buffer and result for each row, so that no row can pass on fields left by the one
        // before.
        AdvNameWorkBuffer work;
        AdvObjectName out;
        int result = kInvalid;
        const auto thrown = ThrownBy([&] { result = ParseAdvObjectName(c.objectName, work, out); });
        if (c.result == kInvalid) {
            EXPECT_EQ(thrown.code, xInvalidFilename);
            // The message must show the whole name as it was listed, not a part of it cut at a
            // slash.
            EXPECT_EQ(thrown.message, std::string("Invalid object name: ") + c.objectName);
            continue;
        }
        ASSERT_FALSE(thrown) << thrown.message;
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(out.parentMarker, c.parentMarker);
        EXPECT_STREQ(out.marker, c.marker);
        EXPECT_STREQ(out.name, c.name);
        EXPECT_EQ(out.isDirectory, c.isDirectory);
        EXPECT_EQ(out.size, c.size);
        EXPECT_EQ(out.number, c.number);
        EXPECT_EQ(std::string(out.attributes, out.attributesLength), c.attributes);
        // The text is ended by a NUL exactly at its length, so callers may use it either way.
        EXPECT_EQ(strlen(out.attributes), out.attributesLength);
    }
}

TEST(ParseAdvObjectName, OutputsLiveInTheWorkBufferAndAreResetPerName) {
    AdvNameWorkBuffer work;
    AdvObjectName out;
    ParseAdvObjectName("p/m/file/a.txt/12/0/mode-1", work, out);
    // This name ends at its kind. Had the parser not reset the fields, a.txt, mode-1 and size 12
    // would still be visible from the name before.
    ParseAdvObjectName("q/n/dir", work, out);
    EXPECT_STREQ(out.name, "");
    EXPECT_EQ(out.attributesLength, 0u);
    EXPECT_EQ(out.size, 0);
    // The name can be changed in place (decrypted) without touching the caller's text.
    const std::string listed = "p/m/dir/docs";
    ParseAdvObjectName(listed.c_str(), work, out);
    EXPECT_TRUE(out.name >= work && out.name < work + sizeof work);
    out.name[0] = 'D';
    EXPECT_EQ(listed, "p/m/dir/docs");
}

TEST(ParseAdvObjectName, LongestNameParsesOneMoreIsRefused) {
    const std::string prefix = "ROOT/m/dir/";
    // The limit counts the whole object name. The prefix takes 11 characters, so the name field
    // gets kMaxAdvObjectName - 11, and that full length must still parse.
    const std::string longest = prefix + std::string(kMaxAdvObjectName - prefix.size(), 'n');
    AdvNameWorkBuffer work;
    AdvObjectName out;
    ASSERT_EQ(ParseAdvObjectName(longest.c_str(), work, out), 0);
    EXPECT_EQ(strlen(out.name), kMaxAdvObjectName - prefix.size());

    const std::string tooLong = longest + "n";
    const auto thrown = ThrownBy([&] { ParseAdvObjectName(tooLong.c_str(), work, out); });
    EXPECT_EQ(thrown.code, xInvalidFilename);
    // The error code is the same as for a malformed name, and only the message tells the two
    // apart.
    EXPECT_EQ(thrown.message, "Object name too long: " + tooLong);
}

// The parse rules on std::string, one field at a time.
struct Reference {
    int result = 0;
    std::string parentMarker, marker, name, attributes;
    bool isDirectory = false;
    int64_t size = 0;
    int64_t number = 0;
};
// Returns nullopt where the parser has to throw. It has no length rule, so the random names
// compared with it must stay within kMaxAdvObjectName; the longest has 9 fields of 70 bytes and 8
// slashes, 638 bytes in all.
std::optional<Reference> ReferenceParse(const std::string& objectName) {
    std::vector<std::string> f;
    size_t start = 0;
    // Empty fields are kept: "p//dir" splits into "p", "" and "dir", so later fields do not move
    // up.
    for (size_t slash; (slash = objectName.find('/', start)) != std::string::npos; start = slash + 1)
        f.push_back(objectName.substr(start, slash - start));
    f.push_back(objectName.substr(start));
    // Padding to seven makes f[0] to f[6] valid for short names and makes a missing field equal to
    // an empty one. Longer names keep their extra fields, which are then ignored.
    f.resize(std::max<size_t>(f.size(), 7));
    // from_chars takes no leading plus sign or blank and reports overflow for the type of value.
    // The end check refuses trailing text, so "12x" fails although 12 was read.
    const auto decimal = [](const std::string& text, auto& value) {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return !text.empty() && error == std::errc() && end == text.data() + text.size();
    };
    Reference r;
    // Has to come before the field checks, since "0.dir" has no second field and would be refused
    // there. "0.dir/x" does not match here and fails later for its missing kind.
    if (objectName == "0.dir") return Reference{0, "ROOT", "ROOT", "", "", true};
    if (f[0].empty() || f[1].empty()) return std::nullopt;
    r.parentMarker = f[0];
    r.marker = f[1];
    // Tested before the kind, because the third field of a content object is its number. Fields
    // after the number are ignored: "FILES/m/17/x" still gives number 17.
    if (f[0] == "FILES") {
        int32_t number = 0;
        if (!decimal(f[2], number)) return std::nullopt;
        r.result = 1;
        r.number = number;
        return r;
    }
    if (f[2].empty()) return std::nullopt;
    r.isDirectory = f[2] == "dir";
    r.name = f[3];
    // Directories have no numbers, so the attributes are the fifth field. For
    // "p/m/dir/docs/a-1/more" that is "a-1", and "more" is dropped.
    if (r.isDirectory) {
        r.attributes = f[4];
        return r;
    }
    // Read into 32 bits so that a value too large for the block size is refused, then widened into
    // Reference::number.
    int32_t blockSize = 0;
    if (!decimal(f[4], r.size) || !decimal(f[5], blockSize)) return std::nullopt;
    r.number = blockSize;
    r.attributes = f[6];
    return r;
}

// Names are split many bytes at a time: fields of random lengths put the
// slashes at every offset of those blocks and of the last partial block.
TEST(ParseAdvObjectName, MatchesTheRulesForRandomFields) {
    std::mt19937 random(25);
    // Two thirds of the fields come from this list, so reserved words and numbers turn up in
    // places where they are valid and in places where they are not.
    const char* fixed[] = {"", "ROOT", "FILES", "dir", "file", "0", "12", "-3", "x9", "0.dir"};
    for (int i = 0; i < 20000; ++i) {
        std::string objectName;
        const int fields = std::uniform_int_distribution<int>(1, 9)(random);
        for (int n = 0; n < fields; ++n) {
            if (n > 0) objectName += '/';
            // The letter follows the field's position, 'a' for the first and 'i' for the ninth, so
            // a field cut at the wrong slash shows up as foreign letters.
            if (random() % 3 == 0)
                objectName += std::string(std::uniform_int_distribution<size_t>(0, 70)(random), 'a' + n);
            else
                objectName += fixed[random() % std::size(fixed)];
        }
        SCOPED_TRACE(objectName);
        const auto expected = ReferenceParse(objectName);
        AdvNameWorkBuffer work;
        AdvObjectName out;
        int result = -1;
        const auto thrown = ThrownBy([&] { result = ParseAdvObjectName(objectName.c_str(), work, out); });
        if (!expected) {
            // Only the code is compared, as the reference does not say which message a refusal
            // carries.
            ASSERT_EQ(thrown.code, xInvalidFilename);
            continue;
        }
        ASSERT_FALSE(thrown) << thrown.message;
        EXPECT_EQ(result, expected->result);
        EXPECT_EQ(out.parentMarker, expected->parentMarker);
        EXPECT_EQ(out.marker, expected->marker);
        EXPECT_EQ(out.name, expected->name);
        EXPECT_EQ(out.isDirectory, expected->isDirectory);
        EXPECT_EQ(out.size, expected->size);
        EXPECT_EQ(out.number, expected->number);
        EXPECT_EQ(std::string(out.attributes, out.attributesLength), expected->attributes);
    }
}

// Builds the form GetObjectName takes. The + 1 copies the terminator of each item, so {"mode",
// "16877"} becomes 11 bytes: 5 for the key and 6 for the value.
CStr Attributes(std::initializer_list<const char*> pairs) {
    CStr text;
    for (const char* p : pairs) text.CoreAddChars(p, static_cast<unsigned>(strlen(p) + 1));
    return text;
}

TEST(GetObjectName, DirectoriesFilesAndTheAttributeField) {
    EXPECT_STREQ(GetObjectName("docs", "m1", "ROOT", true, 0, 0, CStr(), nullptr), "ROOT/m1/dir/docs");
    // An empty attribute text adds no field: the file ends with its size and block size 0.
    EXPECT_STREQ(GetObjectName("a.txt", "m2", "m1", false, 12, 0, CStr(), nullptr), "m1/m2/file/a.txt/12/0");
    EXPECT_STREQ(GetObjectName("a.txt", "m2", "m1", false, 12, 0, Attributes({"mode", "33188", "uid", "0"}), nullptr),
                 "m1/m2/file/a.txt/12/0/mode-33188-uid-0");
    // Size 99 and block size 7 are given on purpose: neither may appear in a directory's name.
    EXPECT_STREQ(GetObjectName("d", "m3", "m1", true, 99, 7, Attributes({"mode", "16877"}), nullptr),
                 "m1/m3/dir/d/mode-16877");
    // The slash before the empty name stays, and the parser reads it back as an empty name field.
    EXPECT_STREQ(GetObjectName("", "m3", "m1", true, 0, 0, CStr(), nullptr), "m1/m3/dir/");
    EXPECT_STREQ(GetObjectName("x", "m", "p", false, INT64_MAX, -1, CStr(), nullptr),
                 "p/m/file/x/9223372036854775807/-1");
}

TEST(GetObjectName, RefusesWhatAListingCouldNotReadBack) {
    const CStr none;
    // The attribute row holds ten bytes with three items, so "uid" has no value. Its literal is
    // written in two pieces because "\0" directly followed by "1" would be read as one octal
    // escape.
    struct Refusal {
        const char* name;
        const char* marker;
        const char* parent;
        CStr attributes;
        const char* message;
    } refusals[] = {
        {"a/b", "m", "p", none, "Invalid object name: p/m/a/b"},
        {"a", "", "p", none, "Invalid object name: p//a"},
        {"a", "m/n", "p", none, "Invalid object name: p/m/n/a"},
        {"a", nullptr, "p", none, "Invalid object name: p/(null)/a"},
        {"a", "m", "", none, "Invalid object name: /m/a"},
        {"a", "m", "FILES", none, "Invalid object name: FILES/m/a"},
        // Odd NULs: the listing would drop the pointer.
        {"a", "m", "p",
         CStr::Concat("mode\0"
                      "1\0uid",
                      10, "", 0),
         "Invalid attribute string: mode-1-uid"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message);
        // Discards the result, as only the refusal counts. The refusals are tried with
        // directories, so no size field plays a part.
        const auto thrown =
            ThrownBy([&] { GetObjectName(r.name, r.marker, r.parent, true, 0, 0, r.attributes, nullptr); });
        EXPECT_EQ(thrown.code, xInvalidFilename);
        // Printing a null pointer through a format has no standard result, so for that row the
        // code alone is compared.
        if (r.marker != nullptr) {
            EXPECT_EQ(thrown.message, r.message);
        }
    }
}

// A pointer longer than the parser takes would be written and then never
// listed: the builder refuses it before anything reaches the store.
TEST(GetObjectName, PointerNameBeyondTheLimitIsRefusedBeforeWriting) {
    const std::string prefix = "m1/m2/file/";
    const std::string suffix = "/12/0";
    // The prefix is 11 characters and the suffix 5, so the name is 16 short of the limit and the
    // finished pointer meets it exactly.
    const std::string fits(kMaxAdvObjectName - prefix.size() - suffix.size(), 'f');
    const CStr name = GetObjectName(fits.c_str(), "m2", "m1", false, 12, 0, CStr(), nullptr);
    EXPECT_EQ(name.GetLength(), kMaxAdvObjectName);
    AdvNameWorkBuffer work;
    AdvObjectName out;
    EXPECT_EQ(ParseAdvObjectName(name, work, out), 0);

    // One character more must fail in the builder, with the complete pointer name in the message.
    const std::string over = fits + "f";
    const auto thrown = ThrownBy([&] { GetObjectName(over.c_str(), "m2", "m1", false, 12, 0, CStr(), nullptr); });
    EXPECT_EQ(thrown.code, xInvalidFilename);
    EXPECT_EQ(thrown.message, "Object name too long: " + prefix + over + suffix);

    // The attribute field counts too.
    const auto withAttributes = ThrownBy([&] {
        // The pair adds "/m-1", four characters, to a pointer that is already at the limit.
        GetObjectName(fits.c_str(), "m2", "m1", false, 12, 0, Attributes({"m", "1"}), nullptr);
    });
    EXPECT_EQ(withAttributes.code, xInvalidFilename);
}

TEST(GetObjectNameForFile, BlockOfAMarker) {
    EXPECT_STREQ(GetObjectNameForFile("00105e5f0123", 0), "FILES/00105e5f0123/0");
    EXPECT_STREQ(GetObjectNameForFile("m", 3), "FILES/m/3");
    // A null marker has a code of its own here, while GetObjectName reports one as
    // xInvalidFilename.
    const auto thrown = ThrownBy([] { GetObjectNameForFile(nullptr, 0); });
    EXPECT_EQ(thrown.code, xInvalidMarker);
    EXPECT_EQ(thrown.message, "Null marker in GetObjectNameForFile");
}

}  // namespace
