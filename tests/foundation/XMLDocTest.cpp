/*
 * Exercises KXMLDoc from parsing through lookups and limits to saving on disk. Parsed trees are
 * compared as text through Dump, and the three Parsed helpers send one text along the
 * whole-string, piecewise and file routes so that their dumps can be compared. Trees built by hand
 * are checked through Encode, and the saving tests compare the file with that same text. Files
 * live in a KDTestTempDir created by the test or helper that needs one, so no state passes between
 * tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// An array and not a pointer, so that sizeof gives its length plus the terminator, which the deep
// tree test uses. It has no line feed at the end, because the layout puts one before each element.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

// A structural dump of a tree: names, attributes and data with every byte shown.
std::string Dump(const KXMLElement* e) {
    // For <a x="1">t<b>u</b>v</a> the result is a{x="1";}"tv"(b{}"u"()): the text on both sides of
    // the child is joined. PrintToString quotes and escapes, so control bytes and line feeds stay
    // visible in the expected strings.
    if (!e) return "(none)";
    std::ostringstream out;
    out << e->name.GetString() << "{";
    for (KXMLAttribute* a = e->attributeList.GetFirst(); a; a = a->next[0])
        out << a->name.GetString() << "=" << testing::PrintToString(std::string(a->value)) << ";";
    out << "}" << testing::PrintToString(std::string(e->data.GetString(), e->data.Len())) << "(";
    // Recurses once per level, so it suits parsed trees, whose depth is limited, and not the
    // 100001 levels built by hand further down.
    for (KXMLElement* c = e->GetFirstChild(); c; c = c->GetNextSibling()) out << Dump(c);
    out << ")";
    return out.str();
}

// Replaces the content of an existing file but leaves its mode alone. The temporary stream is
// closed at the end of the statement, so the bytes are written out before the caller goes on. A
// failure to open or write is not reported.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts direct entries, without "." and "..", which directory_iterator skips.
size_t EntriesIn(const std::string& directory) {
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(directory); it != std::filesystem::directory_iterator(); ++it)
        ++count;
    return count;
}

// Keeps the permission bits with set-id and sticky bits and drops the file type. A failed stat
// gives 0, which cannot pass for the 0640 expected by the callers.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The three parse paths of one text.
std::string ParsedWhole(const std::string& text) {
    // The word "failed" cannot be mistaken for a tree, since a dump of an element contains braces.
    KXMLDoc doc;
    return doc.ParseDocument(text.c_str(), true) ? Dump(doc.GetRootElement()) : "failed";
}

std::string ParsedInPieces(const std::string& text, size_t piece) {
    KXMLDoc doc;
    // The same namespace setting as in the whole-string route; with a different one the dumps
    // would differ for texts that declare a namespace.
    doc.StartParse(true);
    // piece must not be 0, or the loop would never advance. After a refused piece EndParse is
    // still called, and its result decides between the dump and "failed".
    for (size_t i = 0; i < text.size(); i += piece)
        if (!doc.ContinueParse(text.substr(i, piece).c_str())) break;
    return doc.EndParse() ? Dump(doc.GetRootElement()) : "failed";
}

std::string ParsedFromFile(const std::string& text) {
    KDTestTempDir dir;
    WriteFile(dir.File("doc.xml"), text);
    KXMLDoc doc;
    // No namespace flag is passed here, yet the dump has to equal the namespace-aware ones, so
    // LoadFromFile is expected to read names that way by itself.
    return doc.LoadFromFile(dir.File("doc.xml").c_str()) ? Dump(doc.GetRootElement()) : "failed";
}

TEST(XMLDoc, KeepsCharacterDataWithItsWhiteSpace) {
    KXMLDoc doc;
    ASSERT_EQ(doc.ParseDocument("<a>\n <b>x</b>\n</a>", false), 1);
    KXMLElement* a = doc.GetRootElement();
    ASSERT_NE(a, nullptr);
    // The text before and after the child is joined: "\n " and "\n" give "\n \n".
    EXPECT_STREQ(a->GetData(), "\n \n");
    EXPECT_EQ(a->childList.Count(), 1);
    EXPECT_STREQ(a->GetFirstChild()->GetData(), "x");
    // Encode writes the data ahead of the children, with its line feeds as &#xA;, while the bare
    // line feeds belong to the layout. The place of the text among the children is therefore not
    // kept.
    EXPECT_EQ(std::string(doc.Encode()), std::string(kDeclaration) + "\n<a>&#xA; &#xA;\n<b>x</b>\n</a>");
    EXPECT_STREQ(doc.GetErrorString(), "");
}

TEST(XMLDoc, EncodesTheFixedLayout) {
    KXMLDoc doc;
    // With a null parent the first element becomes the root and later ones become its children, as
    // configEncryptionKey does below.
    KXMLElement* root = doc.AddElement(nullptr, "configuration", nullptr);
    doc.AddElement(nullptr, "configEncryptionKey", "a1b2c3");
    doc.AddElement(root, "empty", "");
    // Names and values alternate, and a null in the place of a name ends the list.
    const char* attributes[] = {"name", "x\"y", "modified", "1", nullptr};
    KXMLElement* group = root->AddChild("group", nullptr, attributes);
    group->AddChild("value", "a>b & c");
    // Each element starts on a new line, but a closing tag gets its own line just when the element
    // has children. An element without data is written as a pair of tags and not in the short
    // form.
    EXPECT_EQ(std::string(doc.Encode()), std::string(kDeclaration) +
                                             "\n<configuration>"
                                             "\n<configEncryptionKey>a1b2c3</configEncryptionKey>"
                                             "\n<empty></empty>"
                                             "\n<group name=\"x&quot;y\" modified=\"1\">"
                                             "\n<value>a&gt;b &amp; c</value>"
                                             "\n</group>"
                                             "\n</configuration>");

    KXMLDoc settings;
    settings.AddElement(nullptr, "configuration", nullptr);
    settings.AddElement(nullptr, "configEncryptionKey", "k");
    EXPECT_EQ(std::string(settings.Encode()),
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
              "<configuration>\n"
              "<configEncryptionKey>k</configEncryptionKey>\n"
              "</configuration>");
    // A document without a root encodes to nothing at all, not even the declaration.
    EXPECT_STREQ(KXMLDoc().Encode(), "");
}

TEST(XMLDoc, NamespaceAwareNames) {
    const char* text = "<D:lockinfo xmlns:D=\"DAV:\"><D:owner a=\"1\">me</D:owner><plain/></D:lockinfo>";
    KXMLDoc aware;
    ASSERT_EQ(aware.ParseDocument(text, true), 1);
    // The namespace URI is put directly before the local name, so "DAV:" and lockinfo give
    // DAV:lockinfo, and the xmlns declaration is not listed as an attribute. Without namespace
    // handling the prefix stays in the name and the declaration is an ordinary attribute.
    EXPECT_EQ(Dump(aware.GetRootElement()), "DAV:lockinfo{}\"\"(DAV:owner{a=\"1\";}\"me\"()plain{}\"\"())");

    KXMLDoc plain;
    ASSERT_EQ(plain.ParseDocument(text, false), 1);
    EXPECT_EQ(Dump(plain.GetRootElement()),
              "D:lockinfo{xmlns:D=\"DAV:\";}\"\"(D:owner{a=\"1\";}\"me\"()plain{}\"\"())");
}

TEST(XMLDoc, PathLookups) {
    KXMLDoc doc;
    ASSERT_EQ(doc.ParseDocument("<Success><LoginTicket>t</LoginTicket><Item Kind=\"k\"><Sub>s</Sub>"
                                "</Item><Item>second</Item></Success>",
                                false),
              1);
    struct Case {
        const char* path;
        const char* data;  // null: not found
    } cases[] = {
        {"Success\\LoginTicket", "t"},
        {"success\\loginticket", "t"},  // ASCII case ignored
        {"SUCCESS\\ITEM\\SUB", "s"},
        {"Success\\Item", ""},  // the first of equal names
        {"Success", ""},
        {"LoginTicket", nullptr},  // the first name is the root's
        {"Success\\Missing", nullptr},
        {"", nullptr},
        {"Success\\", nullptr},  // empty components find nothing
        {"Success\\\\LoginTicket", nullptr},
    };
    for (const auto& c : cases) {
        // Components are separated by single backslashes, and the first one has to match the root
        // itself.
        KXMLElement* e = doc.GetElementByPath(c.path);
        if (!c.data) {
            EXPECT_EQ(e, nullptr) << c.path;
        } else {
            ASSERT_NE(e, nullptr) << c.path;
            EXPECT_STREQ(e->GetData(), c.data) << c.path;
        }
    }
    KXMLElement* item = doc.GetElementByPath("Success\\Item");
    // A lookup relative to an element starts among its children, so "sub" is found while the
    // element's own name is not.
    EXPECT_STREQ(doc.GetElementByPath(item, "sub")->GetData(), "s");
    EXPECT_EQ(doc.GetElementByPath(item, "Item"), nullptr);
    EXPECT_STREQ(item->GetAttributeValue("KIND", "d"), "k");
    EXPECT_STREQ(item->GetAttributeValue("other", "d"), "d");
    // The default is handed back as it is, so a null default lets a caller tell a missing
    // attribute from an empty one.
    EXPECT_EQ(item->GetAttributeValue("other", nullptr), nullptr);
    EXPECT_EQ(item->GetChildByName("SUB"), doc.GetElementByPath("Success\\Item\\Sub"));
    EXPECT_TRUE(item->name == "Item");
    EXPECT_FALSE(item->name == "item");  // the view compares case-sensitively
    EXPECT_FALSE(item->name == static_cast<const char*>(nullptr));
    EXPECT_EQ(KXMLDoc().GetElementByPath("a"), nullptr);
}

TEST(XMLDoc, LongPathComponentFindsNothing) {
    KXMLDoc doc;
    // 1023 characters is the longest component a path can find. The element with 1024 is in the
    // tree all the same and is merely out of reach of this lookup.
    std::string name1023(1023, 'n'), name1024(1024, 'n');
    doc.AddElement(nullptr, "r", nullptr);
    doc.AddElement(nullptr, name1023.c_str(), "a");
    doc.AddElement(nullptr, name1024.c_str(), "b");
    EXPECT_NE(doc.GetElementByPath(("r\\" + name1023).c_str()), nullptr);
    EXPECT_EQ(doc.GetElementByPath(("r\\" + name1024).c_str()), nullptr);
}

TEST(XMLDoc, InternsNamesPerDocument) {
    const char* text = "<r><value>1</value><value>2</value></r>";
    KXMLDoc one, two;
    ASSERT_EQ(one.ParseDocument(text, false), 1);
    ASSERT_EQ(two.ParseDocument(text, false), 1);
    KXMLElement* a = one.GetRootElement()->GetFirstChild();
    KXMLElement* b = a->GetNextSibling();
    // Pointers are compared on purpose: equal names within one document share one string, data
    // does not, and two documents share nothing, so a name must not be expected to match by
    // address across documents.
    EXPECT_EQ(a->name.GetString(), b->name.GetString());
    EXPECT_NE(a->data.GetString(), b->data.GetString());
    EXPECT_NE(a->name.GetString(), two.GetRootElement()->GetFirstChild()->name.GetString());
}

// The same text gives the same tree whichever way it is read.
TEST(XMLDoc, ParsePathsAgree) {
    // In the rows with &amp;# the XML parser first yields the text &#x41;, and the document then
    // decodes that a second time into A. Anything that is not a complete reference after the first
    // step stays as literal text.
    const std::string texts[] = {
        "<a x=\"1\">t<b>u</b>v</a>",
        "<a>&amp;#x41;</a>",            // escaped reference: the letter A
        "<a>&amp;#x1;|&amp;#x1f;</a>",  // escaped control bytes
        "<a v=\"&amp;#x2;\">&#x9;&#xA;&#xD;</a>",
        "<a>&amp;#xZZ; &amp;amp;#x41; &amp;#x</a>",  // not references: literal
        "<a>caf\xc3\xa9 \xf0\x9f\x98\x80 &lt;&gt;&quot;&apos;</a>",
        "<a>&#x0;&#xD800;&#x110000;&#99999999999;&#1;&#65;</a>",  // forbidden characters
        "<a><![CDATA[<x>]]></a>",
        "<?xml version=\"1.0\"?>\n<!-- c --><r xmlns=\"urn:x\"><n:i xmlns:n=\"urn:n\"/></r>",
    };
    for (const auto& text : texts) {
        std::string whole = ParsedWhole(text);
        // Without this check three routes that all fail would count as agreeing.
        EXPECT_NE(whole, "failed") << text;
        // Size 1 cuts inside each tag, entity and multi-byte character, while 4095 exceeds these
        // texts and feeds them at once.
        for (size_t piece : {1, 2, 3, 5, 7, 4095}) EXPECT_EQ(ParsedInPieces(text, piece), whole) << text;
        EXPECT_EQ(ParsedFromFile(text), whole) << text;
    }
    // Agreement does not show that the common result is right, so three results are spelled out.
    // In the last, U+0000 and the surrogate each become U+FFFD (EF BF BD), but character 1 is
    // kept.
    EXPECT_EQ(ParsedWhole("<a>&amp;#x41;</a>"), "a{}\"A\"()");
    EXPECT_EQ(ParsedWhole("<a>&amp;#x1;</a>"), "a{}\"\\x1\"()");
    EXPECT_EQ(ParsedWhole("<a>&#x0;&#xD800;&#1;</a>"), "a{}\"\\xEF\\xBF\\xBD\\xEF\\xBF\\xBD\\x1\"()");
}

TEST(XMLDoc, LoadFromFileAcrossPieceBoundaries) {
    // A multi-byte character, an entity and an escaped reference, each cut by
    // one of the reader's 4095-byte boundaries.
    const std::string xs(4088, 'x'), ys(4092, 'y'), zs(4088, 'z');
    const std::string text = "<r><d>" + xs + "\xc3\xa9" + ys + "&amp;" + zs + "&amp;#x1;</d></r>";
    ASSERT_EQ(text.find("\xc3\xa9"), 4094u);       // cut after its first byte
    ASSERT_EQ(text.find("&amp;"), 4095u * 2 - 2);  // cut inside
    ASSERT_EQ(text.find("&amp;#x1;"), 4095u * 3 - 4);
    KDTestTempDir dir;
    WriteFile(dir.File("big.xml"), text);
    KXMLDoc doc;
    ASSERT_TRUE(doc.LoadFromFile(dir.File("big.xml").c_str())) << doc.GetErrorString();
    EXPECT_EQ(std::string(doc.GetElementByPath("r\\d")->GetData()), xs + "\xc3\xa9" + ys + "&" + zs + "\x01");
    EXPECT_EQ(ParsedWhole(text), Dump(doc.GetRootElement()));
    // A missing file is reported by false and not by an exception.
    EXPECT_FALSE(doc.LoadFromFile(dir.File("missing.xml").c_str()));
}

TEST(XMLDoc, ValuesRoundTrip) {
    const std::string values[] = {
        "a]]>b",     "ctl\x01\x02\x1f end",  "tab\there",      "quote\" apos' lt< amp& gt>",
        "cr\ralone", "\xc3\xa9\xe2\x82\xac", "&#x41; literal", "",
    };
    for (const auto& value : values) {
        KXMLDoc doc;
        const char* attributes[] = {"v", value.c_str(), nullptr};
        // The same value goes in as data and as an attribute, since a parser treats raw white
        // space differently in the two places.
        doc.AddElement(nullptr, "r", value.c_str(), attributes);
        CStr text = doc.Encode();
        KXMLDoc back;
        ASSERT_EQ(back.ParseDocument(text, false), 1) << text.GetString();
        // Encoding gives &amp;#x41; for the literal text, which is exactly the form that parsing
        // decodes twice, so it comes back as A.
        std::string expected = value == "&#x41; literal" ? "A literal" : value;  // the one ambiguity
        EXPECT_EQ(std::string(back.GetRootElement()->GetData()), expected) << text.GetString();
        EXPECT_EQ(std::string(back.GetRootElement()->GetAttributeValue("v", "")), expected);
    }
    // A carriage return and line feed together are written as one line feed, although the lone
    // carriage return above survives the round trip.
    KXMLDoc crlf;
    crlf.AddElement(nullptr, "r", "a\r\nb");
    EXPECT_EQ(std::string(crlf.Encode()), std::string(kDeclaration) + "\n<r>a&#xA;b</r>");
}

TEST(XMLDoc, RefusesHostileInput) {
    // Each entity repeats the one before it ten times: a stands for 10 characters, b for 100, and
    // i for 10 to the 9th, all from a text of a few hundred bytes.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
        "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e "
        "\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g "
        "\"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i "
        "\"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">"
        "]><l>&i;</l>";
    std::string nested;
    for (int i = 0; i < 100000; ++i) nested += "<n>";
    // Exactly MaxDepth levels, opened and closed, which is the deepest text that still parses. The
    // row after it strips one level and appends a second root element, which XML does not allow.
    std::string deepButAllowed;
    for (int i = 0; i < KXMLDoc::MaxDepth; ++i) deepButAllowed += "<n>";
    for (int i = 0; i < KXMLDoc::MaxDepth; ++i) deepButAllowed += "</n>";
    struct Case {
        std::string text;
        bool parses;
    } cases[] = {
        {laughs, false},
        {nested, false},
        {deepButAllowed, true},
        {deepButAllowed.substr(3, deepButAllowed.size() - 7) + "<n><n></n></n>", false},
        {"<a>\xff\xfe</a>", false},
        {"<a>\xc3</a>", false},
        {"<a><b>text</b", false},
        {"", false},
        {"just text", false},
        {"<a></b>", false},
    };
    for (const auto& c : cases) {
        KXMLDoc doc;
        int status = doc.ParseDocument(c.text.c_str(), c.text.size(), false);
        EXPECT_EQ(status, c.parses ? 1 : 0) << c.text.substr(0, 60);
        if (!c.parses) {
            EXPECT_STRNE(doc.GetErrorString(), "") << c.text.substr(0, 60);
            // The status is passed on to ThrowIfParseFailed, which has to put the caller's word
            // and a colon before the message.
            try {
                doc.ThrowIfParseFailed(status, "answer");
                ADD_FAILURE() << "no exception";
            } catch (const KDException& e) {
                EXPECT_EQ(e.code, xXMLParseFailed);
                EXPECT_TRUE(CStr(e.message).StartsWith("answer: "));
            }
        }
    }
    // One document takes both calls, the second with null text, which counts as a failed parse and
    // not as an assertion.
    KXMLDoc doc;
    EXPECT_EQ(doc.ParseDocument(nested.c_str(), false), 0);
    EXPECT_STREQ(doc.GetErrorString(), "XML elements nested deeper than 1000 levels");
    EXPECT_EQ(doc.ParseDocument(nullptr, false), 0);
}

TEST(XMLDoc, RefusesTextBeyondTheSizeLimit) {
    KXMLDoc small;
    small.SetMaxInputSize(1000);
    // 3 + 2000 + 4 = 2007 bytes, about twice the limit set above.
    std::string text = "<a>" + std::string(2000, 'x') + "</a>";
    EXPECT_EQ(small.ParseDocument(text.c_str(), false), 0);
    EXPECT_STREQ(small.GetErrorString(), "XML text larger than 1000 bytes");

    // The default limit stops an endless body fed in pieces.
    KXMLDoc doc;
    doc.StartParse(false);
    std::string piece(1 << 20, 'x');
    ASSERT_EQ(doc.ContinueParse("<a>"), 1);
    // The three bytes of <a> count too, so the piece that would fill the limit goes over it and
    // one piece fewer than the limit in MiB is accepted. The bound of 200 ends the loop should the
    // limit not take effect.
    int fed = 0;
    while (doc.ContinueParse(piece.c_str(), piece.size()) && fed < 200) ++fed;
    EXPECT_EQ(fed, static_cast<int>(KXMLDoc::DefaultMaxInputSize >> 20) - 1);
    EXPECT_EQ(doc.EndParse(), 0);
}

TEST(XMLDoc, IncrementalParse) {
    KXMLDoc doc;
    EXPECT_EQ(doc.ContinueParse("<a/>"), 0);  // no parse open
    EXPECT_EQ(doc.EndParse(), 0);
    doc.StartParse(false);
    EXPECT_EQ(doc.ContinueParse(nullptr), 1);  // feeds nothing
    EXPECT_EQ(doc.ContinueParse("<a>x"), 1);
    EXPECT_EQ(doc.ContinueParse("y</a>"), 1);
    EXPECT_EQ(doc.EndParse(), 1);
    EXPECT_STREQ(doc.GetRootElement()->GetData(), "xy");

    doc.StartParse(false);  // discards the old tree
    EXPECT_EQ(doc.GetRootElement(), nullptr);
    EXPECT_EQ(doc.ContinueParse("<a></b>"), 0);
    // A failed parse stays failed until StartParse or ParseDocument begins a new one, even if the
    // next piece is well formed.
    EXPECT_EQ(doc.ContinueParse("<c/>"), 0);  // ignored after the failure
    EXPECT_EQ(doc.EndParse(), 0);
    EXPECT_STRNE(doc.GetErrorString(), "");
    // The same document can be used again after a failure, and success clears the error text.
    EXPECT_EQ(doc.ParseDocument("<z/>", false), 1);
    EXPECT_STREQ(doc.GetErrorString(), "");
}

TEST(XMLDoc, CallerErrors) {
    KXMLDoc doc;
    KXMLDoc other;
    // An element belongs to the document that made it, and neither AddElement nor AddChild accepts
    // it in another one.
    KXMLElement* foreign = other.AddElement(nullptr, "f", nullptr);
    EXPECT_THROW(doc.AddElement(foreign, "x", nullptr), KDException);
    KXMLElement* root = doc.AddElement(nullptr, "r", nullptr);
    // The first null stands where the value should be, so the list is refused instead of being
    // read as ended.
    const char* missingValue[] = {"name", nullptr, nullptr};
    EXPECT_THROW(root->AddChild("c", nullptr, missingValue), KDException);
    EXPECT_THROW(root->AddChild(foreign), KDException);
    KXMLDoc empty;
    try {
        empty.AddElement(root, "x", nullptr);
        FAIL() << "no exception";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
    }
}

TEST(XMLDoc, DeepTreesBuiltByHandEncodeAndDie) {
    // Held by pointer so that the destructor runs at the reset below, inside the test.
    auto doc = std::make_unique<KXMLDoc>();
    KXMLElement* e = doc->AddElement(nullptr, "n", nullptr);
    // MaxDepth limits parsing and not building, so this reaches 100001 nested elements, far more
    // than one stack frame per level could be relied on to handle.
    for (int i = 0; i < 100000; ++i) e = e->AddChild("n", nullptr);
    e->AddChild("leaf", "x");
    CStr text = doc->Encode();
    // Each n adds "\n<n>" (4 bytes) and "\n</n>" (5 bytes), and "\n<leaf>x</leaf>" adds 15; the 1
    // taken off is the terminator counted by sizeof.
    EXPECT_EQ(text.GetLength(), sizeof kDeclaration - 1 + 100001 * (4 + 5) + 15);
    doc.reset();  // destroys the tree without deep recursion
}

TEST(XMLDoc, ConvertsDataThatIsNotUTF8) {
    KXMLDoc doc;
    // The lone byte 0xE9 is not valid UTF-8 and comes back as U+00E9 in two bytes.
    KXMLElement* root = doc.AddElement(nullptr, "r", "caf\xe9");
    EXPECT_STREQ(root->GetData(), "caf\xc3\xa9");
}

TEST(XMLDoc, SaveToFileReplacesAtomically) {
    KDTestTempDir dir;
    std::string path = dir.File("settings.xml");
    WriteFile(path, "old");
    // Set explicitly because the mode of a new file depends on the umask. Saving has to carry it
    // over to the replacement.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    KXMLDoc doc;
    doc.AddElement(nullptr, "configuration", nullptr);
    doc.AddElement(nullptr, "item", "v");
    ASSERT_TRUE(doc.SaveToFile(path.c_str()));
    EXPECT_EQ(ReadFile(path), std::string(doc.Encode()));
    EXPECT_EQ(ModeOf(path), 0640u);
    KXMLDoc back;
    ASSERT_TRUE(back.LoadFromFile(path.c_str()));
    // The line feeds of the layout come back as the root's character data.
    EXPECT_EQ(Dump(back.GetRootElement()), "configuration{}\"\\n\\n\"(item{}\"v\"())");
    // Counting the entries shows that no temporary file remains beside the saved one.
    EXPECT_EQ(EntriesIn(dir.Path()), 1) << "nothing left behind but the file itself";
    EXPECT_FALSE(doc.SaveToFile(dir.File("missing/dir.xml").c_str()));
}

// Every file call of a save made to fail in turn, once and from then on: a
// failed save leaves the old file byte for byte, a successful one the whole new
// document with the old file's mode.
TEST(XMLDoc, SaveToFileSurvivesEveryFailingCall) {
    KDTestTempDir dir;
    const std::string path = dir.File("doc.xml");
    // Has to differ from the encoded document, because the check tells by content whether the old
    // or the new file is in place.
    const std::string before = "<old>\n" + std::string(9000, 'o') + "</old>\n";
    KXMLDoc doc;
    KXMLElement* root = doc.AddElement(nullptr, "new", nullptr);
    for (int i = 0; i < 500; ++i) doc.AddElement(root, "item", "text of some length");
    const std::string after(doc.Encode());
    for (int error : {EIO, ENOSPC}) {
        for (auto repeat : {FaultInjectingFileSystem::kOnce, FaultInjectingFileSystem::kAlways}) {
            bool saved = false;
            // The three callbacks set up, run and judge one save. They share saved by reference,
            // so check must run after action. The total returned by the sweep has to reach the
            // eleven calls listed at the end, or a sweep that hit fewer calls could pass
            // unnoticed.
            FileFaultSweep sweep;
            sweep.directory = dir.Path();
            sweep.error = error;
            sweep.repeat = repeat;
            sweep.prepare = [&] {
                // Leftovers of an earlier run would spoil the count of entries in check, so
                // everything but the document is removed first.
                for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
                    if (entry.path() != path) std::filesystem::remove(entry.path());
                WriteFile(path, before);
                ASSERT_EQ(chmod(path.c_str(), 0640), 0);
            };
            sweep.action = [&] { saved = doc.SaveToFile(path.c_str()); };
            sweep.check = [&](const FileFaultRun& run) {
                // With no call made to fail, the save has no excuse and must succeed.
                if (!run.failed) {
                    EXPECT_TRUE(saved);
                }
                const std::string now = ReadFile(path);
                // A save may report success although a call failed, and then content and mode must
                // be those of a complete save.
                if (saved) {
                    EXPECT_EQ(now, after) << run.Describe();
                    EXPECT_EQ(ModeOf(path), 0640u) << run.Describe();
                } else if (now == after) {
                    // Only the flush of the directory comes after the rename.
                    EXPECT_TRUE(run.failed == FileCall::kOpen || run.failed == FileCall::kSync) << run.Describe();
                } else {
                    EXPECT_EQ(now, before) << run.Describe();
                    EXPECT_EQ(ModeOf(path), 0640u) << run.Describe();
                }
                // One entry is the document itself, and a second can only be a temporary file.
                const size_t left = EntriesIn(dir.Path());
                if (repeat == FaultInjectingFileSystem::kOnce) {
                    EXPECT_EQ(left, 1u) << "a temporary file is left after " << run.Describe();
                } else {
                    EXPECT_LE(left, 2u) << run.Describe();  // a disk that keeps failing may refuse the removal too
                }
            };
            // stat, create, fchown, fchmod, write, fsync, close, rename, open, fsync and close of the directory
            EXPECT_GE(RunFileFaultSweep(sweep), 11u);
        }
    }
}

}  // namespace
