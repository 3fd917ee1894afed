// Names of the legacy layout: building entry, attribute and prefix names,
// reading listed names back, and the consistency check's escape test.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "diskformats/LegacyObjectName.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using namespace std::string_literals;

// Adds the characters by length, because attribute texts contain NULs and a plain C string would
// end at the first one.
CStr Text(const std::string& s) {
    CStr out;
    out.CoreAddChars(s.data(), static_cast<unsigned>(s.size()));
    return out;
}
// Takes the length along for the same reason, so two texts that differ behind a NUL do not compare
// equal.
std::string Std(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

struct NameCase {
    std::string path;
    KDFileType kind;
    const char* name;
};

// The number in front counts the path's slashes: "/a/b.txt" has two, the root's empty path none,
// and the path down to "j" ten, so the count can take more than one digit. A slash becomes a
// point, a point "_-" and an underscore "__". Other bytes that need an escape are written "_" and
// two lower-case hex digits, as with '"', which becomes "_22". Spaces and the remaining printable
// characters in the last row stay as they are.
const NameCase nameCases[] = {
    {"/a/b.txt", KDFileTypeFile, "2.a.b_-txt.file"},
    {"/d", KDFileTypeDirectory, "1.d.dir"},
    {"/My Docs/x_y", KDFileTypeFile, "2.My Docs.x__y.file"},
    {"", KDFileTypeDirectory, "0.dir"},
    // Attribute kinds name their entry's own object.
    {"/a/b.txt", KDFileTypeFileAttributes, "2.a.b_-txt.file"},
    {"/d", KDFileTypeDirectoryAttributes, "1.d.dir"},
    {"/x", static_cast<KDFileType>(7), "1.x.unknown"},
    {"/a/b/c/d/e/f/g/h/i/j", KDFileTypeFile, "10.a.b.c.d.e.f.g.h.i.j.file"},
    // "_-" is always a point, never an escape of '-'.
    {"/a.b-c", KDFileTypeFile, "1.a_-b-c.file"},
    {"/q\"*:;<=>?@x", KDFileTypeFile, "1.q_22_2a_3a_3b_3c_3d_3e_3f_40x.file"},
    {"/\x01\x1f\x7f\xc3\xa9", KDFileTypeFile, "1._01_1f_7f_c3_a9.file"},
    {"/ !#$%&'()+,09AZ[\\]^`az{|}~", KDFileTypeFile, "1. !#$%&'()+,09AZ[\\]^`az{|}~.file"},
};

TEST(LegacyObjectName, EntryNames) {
    for (const auto& c : nameCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Std(GetLegacyObjectName(Text(c.path), c.kind)), c.name);
    }
    // This overload puts the caller's texts around the encoded path in place of a kind's suffix; a
    // null pointer adds nothing.
    EXPECT_EQ(Std(GetLegacyObjectName(Text("/a/b"), "bucket/", ".x")), "bucket/2.a.b.x");
    EXPECT_EQ(Std(GetLegacyObjectName(Text("/a"), nullptr, nullptr)), "1.a");
}

TEST(LegacyObjectName, ListingPrefixesCountTheAppendedSlash) {
    // Children of a directory lie one level deeper than it does, so the appended slash raises the
    // count by one: the root, itself at 0, is listed with "1.".
    EXPECT_EQ(Std(GetLegacyPrefixForDirectory(Text(""))), "1.");
    EXPECT_EQ(Std(GetLegacyPrefixForDirectory(Text("/a"))), "2.a.");
    EXPECT_EQ(Std(GetLegacyPrefixForDirectory(Text("/a/b c.d"))), "3.a.b c_-d.");
    // The children of /a and their attribute objects begin with its prefix;
    // grandchildren and /ab's children do not.
    const std::string prefix = Std(GetLegacyPrefixForDirectory(Text("/a")));
    EXPECT_EQ(Std(GetLegacyObjectName(Text("/a/x"), KDFileTypeFile)).rfind(prefix, 0), 0u);
    EXPECT_NE(Std(GetLegacyObjectName(Text("/a/x/y"), KDFileTypeFile)).rfind(prefix, 0), 0u);
    EXPECT_NE(Std(GetLegacyObjectName(Text("/ab/x"), KDFileTypeFile)).rfind(prefix, 0), 0u);
}

TEST(LegacyObjectName, AttributeObjectNames) {
    // The literals are split behind "\0" because an octal escape takes up to three digits: written
    // in one piece, "\033188" would start with the single character \033. The final NUL is left
    // out of the name, and the one between the strings becomes "_00".
    EXPECT_EQ(Std(GetLegacyAttributeObjectName(Text("/a/b.txt"), KDFileTypeFileAttributes,
                                               Text("mode\0"s
                                                    "33188\0"s))),
              "2.a.b_-txt.file.mode_0033188.attr");
    EXPECT_EQ(Std(GetLegacyAttributeObjectName(Text(""), KDFileTypeDirectoryAttributes,
                                               Text("mode\0"s
                                                    "16877\0"s))),
              "0.dir.mode_0016877.attr");
    // Attribute rules escape '/', and a point is "_-" as in paths.
    EXPECT_EQ(Std(GetLegacyAttributeObjectName(Text("/d"), KDFileTypeDirectoryAttributes,
                                               Text("a/b\0"s
                                                    "c.d_e\0"s))),
              "1.d.dir.a_2fb_00c_-d__e.attr");
    // A text without its final NUL is written the same; an empty last value
    // keeps its NUL so the text reads back.
    EXPECT_EQ(Std(GetLegacyAttributeObjectName(Text("/f"), KDFileTypeFileAttributes, Text("k\0v"s))),
              "1.f.file.k_00v.attr");
    EXPECT_EQ(Std(GetLegacyAttributeObjectName(Text("/f"), KDFileTypeFileAttributes, Text("k\0\0"s))),
              "1.f.file.k_00_00.attr");

    // Three strings leave the last name without a value, so the text is refused. The message shows
    // it in encoded form, including the final NUL that a valid name would drop.
    const auto thrown =
        ThrownBy([] { GetLegacyAttributeObjectName(Text("/f"), KDFileTypeFileAttributes, Text("a\0b\0c\0"s)); });
    EXPECT_EQ(thrown.code, xInvalidFilename);
    EXPECT_EQ(thrown.message, "Invalid attribute string: a_00b_00c_00");
}

// The defaults let a refused name be given by its message alone. The attributes are a std::string
// because the expected texts contain NULs.
struct ParseCase {
    const char* name;
    const char* failure;  // null: parses
    std::string path = "";
    KDFileType kind = KDFileTypeFile;
    std::string attributes = "";
};

// The part after the last point gives the kind. For ".attr" the name must also contain ".file" or
// ".dir", which ends the path and starts the attribute text: "0.dir.mode_0016877.attr" splits into
// the root and "mode", "16877". An empty text, as in "1.f.file..attr", is accepted. Reading is
// more lenient than the escape check: "_z1" still gives the byte 1. A NUL in a path is refused, so
// "_00" fails, and so does "_zz".
const ParseCase parseCases[] = {
    {"2.a.b_-txt.file", nullptr, "/a/b.txt", KDFileTypeFile},
    {"1.d.dir", nullptr, "/d", KDFileTypeDirectory},
    {"2.My Docs.x__y.file", nullptr, "/My Docs/x_y", KDFileTypeFile},
    {"0.dir", nullptr, "", KDFileTypeDirectory},
    {"0.dir.mode_0016877.attr", nullptr, "", KDFileTypeDirectoryAttributes,
     "mode\0"s
     "16877\0"s},
    {"2.a.b_-txt.file.mode_0033188.attr", nullptr, "/a/b.txt", KDFileTypeFileAttributes,
     "mode\0"s
     "33188\0"s},
    {"1.d.dir.a_2fb_00c_-d__e.attr", nullptr, "/d", KDFileTypeDirectoryAttributes,
     "a/b\0"s
     "c.d_e\0"s},
    {"1.f.file.k_00_00.attr", nullptr, "/f", KDFileTypeFileAttributes, "k\0\0"s},
    {"1.f.file..attr", nullptr, "/f", KDFileTypeFileAttributes, ""},
    {"1.a_-b.file", nullptr, "/a.b", KDFileTypeFile},
    {"10.a.b.c.d.e.f.g.h.i.j.file", nullptr, "/a/b/c/d/e/f/g/h/i/j", KDFileTypeFile},
    // The count is not compared with the path.
    {"7.a.file", nullptr, "/a", KDFileTypeFile},
    // Upper-case escapes decode (the check refuses them).
    {"1.x_2Fy.file", nullptr, "/x/y", KDFileTypeFile},
    {"1.x_C3_A9.file", nullptr, "/x\xc3\xa9", KDFileTypeFile},
    {"1.x_z1.file", nullptr, "/x\x01", KDFileTypeFile},
    // A '_' short of its digits: dropped at the end, else the next character.
    {"1.a_.file", nullptr, "/a", KDFileTypeFile},
    {"1.a_b.file", nullptr, "/ab", KDFileTypeFile},
    {"file", "Invalid PathFromName: file"},
    {".file", "Invalid PathFromName: .file"},
    {"1.x.txt", "Invalid PathFromName: 1.x.txt"},
    {"1.x.File", "Invalid PathFromName: 1.x.File"},
    {"1.a_00b.file", "Invalid PathFromName: 1.a_00b.file"},
    {"1.x_zz.file", "Invalid PathFromName: 1.x_zz.file"},
    {"1.x.attr", "Invalid AttributePathFromName: 1.x.attr"},
    {"x.attr", "Invalid AttributePathFromName: x.attr"},
    {".m.attr", "Invalid AttributePathFromName: .m.attr"},
    {".file.m.attr", "Invalid AttributePathFromName: .file.m.attr"},
    {"1.x.link.m_00v.attr", "Invalid AttributePathFromName: 1.x.link.m_00v.attr"},
    {"1.x.filex.m_00v.attr", "Invalid AttributePathFromName: 1.x.filex.m_00v.attr"},
    {"1.x.file.mode.attr", "Invalid attribute string: 1.x.file.mode.attr"},
    {"1.x.file.a_00b_00c.attr", "Invalid attribute string: 1.x.file.a_00b_00c.attr"},
};

TEST(LegacyObjectName, ReadingListedNames) {
    for (const auto& c : parseCases) {
        SCOPED_TRACE(c.name);
        // The kind and the text start with values no case expects, so a reader that leaves either
        // one untouched is caught; for a plain entry the text must come back empty.
        KDFileType kind = static_cast<KDFileType>(-1);
        CStr attributes("stale");
        CStr path;
        const auto thrown = ThrownBy([&] { path = GetPathFromObjectNameStatic(fotObject, c.name, kind, &attributes); });
        if (c.failure != nullptr) {
            EXPECT_EQ(thrown.code, xInvalidFilename);
            EXPECT_EQ(thrown.message, c.failure);
            continue;
        }
        ASSERT_FALSE(thrown) << thrown.message;
        EXPECT_EQ(Std(path), c.path);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(Std(attributes), c.attributes);
    }
}

TEST(LegacyObjectName, CommonPrefixesAreRefusedAndAttributesAreOptional) {
    KDFileType kind = KDFileTypeFile;
    // The number in the message is the value of the object type that was passed in.
    const auto thrown = ThrownBy([&] { GetPathFromObjectNameStatic(fotCommonPrefix, "1.a.", kind, nullptr); });
    EXPECT_EQ(thrown.code, xInvalidFilename);
    EXPECT_EQ(thrown.message, "Wrong object type (1): 1.a.");
    // Without an attribute text wanted, a malformed one is not read.
    EXPECT_EQ(Std(GetPathFromObjectNameStatic(fotObject, "1.x.file.mode.attr", kind, nullptr)), "/x");
    // The kind is still reported as an attribute object, although its malformed text was passed
    // over.
    EXPECT_EQ(kind, KDFileTypeFileAttributes);
}

TEST(LegacyObjectName, EveryPathAndAttributeTextReadsBack) {
    // The fixed seed gives the same 2000 paths on every run, so a failure can be repeated.
    std::mt19937 random(33);
    for (int round = 0; round < 2000; ++round) {
        std::string path;
        // One to twelve components, so counts of one and of two digits both occur.
        const int components = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < components; ++i) {
            path += '/';
            const int length = 1 + static_cast<int>(random() % 8);
            for (int j = 0; j < length; ++j) {
                char c = static_cast<char>(random() % 256);
                // A slash would add a component, possibly an empty one, and a NUL in a path is
                // refused on reading. Every other byte is left in, including those that are not
                // valid UTF-8.
                if (c == '/' || c == 0) c = '_';
                path += c;
            }
        }
        // Builds four NUL-terminated strings, that is two pairs. The random bytes start at 1,
        // because a stray NUL would make the number of strings odd and the text invalid.
        std::string attributes = "mode\0"s + std::to_string(random()) + '\0';
        for (int j = 0; j < 4; ++j) attributes += static_cast<char>(1 + random() % 255);
        attributes += '\0';
        attributes += static_cast<char>(1 + random() % 255);
        attributes += '\0';
        SCOPED_TRACE(path);

        for (KDFileType entryKind : {KDFileTypeFile, KDFileTypeDirectory}) {
            KDFileType kind;
            CStr text;
            const CStr name = GetLegacyObjectName(Text(path), entryKind);
            // What the encoder writes must pass the check, or the consistency check would report
            // the disk's own objects as errors.
            EXPECT_NO_THROW(CheckInvalidHexChars(name));
            EXPECT_EQ(Std(GetPathFromObjectNameStatic(fotObject, name, kind, &text)), path);
            EXPECT_EQ(kind, entryKind);

            const auto attributeKind =
                entryKind == KDFileTypeFile ? KDFileTypeFileAttributes : KDFileTypeDirectoryAttributes;
            const CStr attributeName = GetLegacyAttributeObjectName(Text(path), attributeKind, Text(attributes));
            EXPECT_EQ(Std(GetPathFromObjectNameStatic(fotObject, attributeName, kind, &text)), path);
            EXPECT_EQ(kind, attributeKind);
            EXPECT_EQ(Std(text), attributes);
            // Listed right after its entry.
            EXPECT_EQ(Std(attributeName).rfind(Std(name) + ".", 0), 0u);
        }
    }
}

TEST(LegacyObjectName, EscapeCheck) {
    // "1.___-.file" shows that escapes are taken from left to right: "__" and then "_-". Two
    // characters after "_" that are not lower-case hex digits give the first message, and too few
    // characters before the end of the name give the second, whatever the suffix would be.
    const struct {
        const char* name;
        const char* failure;
    } cases[] = {
        {"2.a.b_-txt.file", nullptr},
        {"2.My Docs.x__y.file", nullptr},
        {"1.x_2fy_c3_a9.file", nullptr},
        {"1.___-.file", nullptr},
        {"0.dir", nullptr},
        {"1.x_2Fy.file", "Invalid hex digits"},
        {"1.x_zzy.file", "Invalid hex digits"},
        {"1.x_g0.file", "Invalid hex digits"},
        {"1.x.file_", "Invalid escape sequence"},
        {"1.x.file_a", "Invalid escape sequence"},
        {"_", "Invalid escape sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto thrown = ThrownBy([&] { CheckInvalidHexChars(c.name); });
        if (c.failure == nullptr) {
            EXPECT_FALSE(thrown) << thrown.message;
        } else {
            EXPECT_EQ(thrown.code, xInvalidFilename);
            EXPECT_EQ(thrown.message, c.failure);
        }
    }
}

TEST(LegacyObjectName, SingleCharacterCodec) {
    CStr out;
    // The last argument says whether a slash separates components: with true it becomes a point,
    // with false it is escaped as "_2f". A NUL is escaped even with true.
    EncodeLegacyNameChar('/', out, true);
    EncodeLegacyNameChar('/', out, false);
    EncodeLegacyNameChar('.', out, false);
    EncodeLegacyNameChar(0, out, true);
    EXPECT_EQ(Std(out), "._2f_-_00");

    const std::string encoded = "._-__";
    std::string decoded;
    // The decoder returns where to go on, as an escape takes more than one character: "." gives
    // '/', "_-" gives '.' and "__" gives '_'. A character is added only when used is set, since a
    // step may yield none.
    for (const char *p = encoded.data(), *end = p + encoded.size(); p < end;) {
        char c = 0;
        bool used = false;
        p = DecodeLegacyNameChar(p, end, c, used);
        if (used) decoded += c;
    }
    EXPECT_EQ(decoded, "/._");
}

}  // namespace
