// Settings items: XML round trips, modified flags, malformed values.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigEncryptedString.h"
#include "configuration/ConfigEncryptedStringArray.h"
#include "configuration/ConfigEnum.h"
#include "configuration/ConfigInt.h"
#include "configuration/ConfigList.h"
#include "configuration/ConfigProtectedString.h"
#include "configuration/ConfigProxyServer.h"
#include "configuration/ConfigString.h"
#include "configuration/ConfigStringArray.h"
#include "configuration/NetworkShareConfig.h"
#include "foundation/KDebugLog.h"
#include "foundation/KProtectedString.h"
#include "foundation/KServiceHooks.h"
#include "tests/support/KDTestParamName.h"

namespace {

// Each case holds a factory instead of an item, since gtest needs copyable parameters and a
// unique_ptr cannot be copied. It also gives every run a fresh item with its own default.
struct RoundTripCase {
    const char* what;
    std::function<std::unique_ptr<ConfigItem>()> make;
    const char* input;  // a document whose root holds the item's element
    const char* saved;  // the item's element as written back
    bool modified;      // Modified() after the load
};

// The element name is fixed in each helper, so the XML of a case must use "enabled", "n" or "s"
// (in any case) to reach the item.
std::unique_ptr<ConfigItem> Bool(bool value) { return std::make_unique<ConfigBool>("enabled", value); }
std::unique_ptr<ConfigItem> Int(int value) { return std::make_unique<ConfigInt>("n", value); }
std::unique_ptr<ConfigItem> Text(const char* value) { return std::make_unique<ConfigString>("s", value); }

class ScalarRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ScalarRoundTrip, LoadsAndWritesBack) {
    const RoundTripCase& c = GetParam();
    std::unique_ptr<ConfigItem> item = c.make();
    LoadItemFromText(*item, c.input);
    // The flag is checked before saving, so it shows the effect of the load alone.
    EXPECT_EQ(item->Modified(), c.modified);
    // No key is passed, so values are written plain. The writer starts each element on a new line,
    // which is why the saved texts in the table begin with a line break.
    EXPECT_EQ(SaveItemToText(*item), std::string("\n<r>") + c.saved + "\n</r>");
}

// An element that is present replaces the default even if its text is unusable: "abc" turns 5 into
// 0, while a missing element keeps 7. A bool is true only for 1, after optional blanks. Integers
// keep their low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, and the 23-digit number gives -1,
// as the low half of the largest signed 64-bit value would. Element and attribute names match in
// any case, but the attribute's value must be exactly "1". Array children count under any name and
// are written back as "value".
INSTANTIATE_TEST_SUITE_P(
    Items, ScalarRoundTrip,
    ::testing::Values(
        RoundTripCase{"bool with modified attribute", [] { return Bool(false); },
                      "<r><enabled modified=\"1\">1</enabled></r>", "\n<enabled modified=\"1\">1</enabled>", true},
        RoundTripCase{"upper-case name, text yes", [] { return Bool(true); }, "<r><ENABLED>yes</ENABLED></r>",
                      "\n<enabled>0</enabled>", false},
        RoundTripCase{"bool with blank before 1", [] { return Bool(false); }, "<r><enabled> 1</enabled></r>",
                      "\n<enabled>1</enabled>", false},
        RoundTripCase{"bool 2 is false", [] { return Bool(true); }, "<r><enabled>2</enabled></r>",
                      "\n<enabled>0</enabled>", false},
        RoundTripCase{"modified attribute other than 1", [] { return Bool(false); },
                      "<r><enabled MODIFIED=\"true\">1</enabled></r>", "\n<enabled>1</enabled>", false},
        RoundTripCase{"attribute name in upper case", [] { return Bool(false); },
                      "<r><enabled MODIFIED=\"1\">1</enabled></r>", "\n<enabled modified=\"1\">1</enabled>", true},
        RoundTripCase{"negative int", [] { return Int(0); }, "<r><n>-9</n></r>", "\n<n>-9</n>", false},
        RoundTripCase{"non-numeric int", [] { return Int(5); }, "<r><n>abc</n></r>", "\n<n>0</n>", false},
        RoundTripCase{"empty int", [] { return Int(5); }, "<r><n></n></r>", "\n<n>0</n>", false},
        RoundTripCase{"int above 32 bits is cut", [] { return Int(0); }, "<r><n>4294967297</n></r>", "\n<n>1</n>",
                      false},
        RoundTripCase{"int beyond 64 bits", [] { return Int(0); }, "<r><n>99999999999999999999999</n></r>",
                      "\n<n>-1</n>", false},
        RoundTripCase{"digits then text", [] { return Int(0); }, "<r><n>12ab</n></r>", "\n<n>12</n>", false},
        RoundTripCase{"missing element keeps default", [] { return Int(7); }, "<r><other>1</other></r>", "\n<n>7</n>",
                      false},
        RoundTripCase{"duplicate element: first wins", [] { return Int(0); }, "<r><n>1</n><N modified=\"1\">2</N></r>",
                      "\n<n>1</n>", false},
        RoundTripCase{"text with markup characters", [] { return Text(""); }, "<r><s>a &amp; b &lt; c</s></r>",
                      "\n<s>a &amp; b &lt; c</s>", false},
        RoundTripCase{"empty text element", [] { return Text("x"); }, "<r><s/></r>", "\n<s></s>", false},
        RoundTripCase{
            "enum as number",
            [] { return std::unique_ptr<ConfigItem>(std::make_unique<ConfigEnum<ProxyType>>("proxyType", ptHttp)); },
            "<r><proxyType modified=\"1\">3</proxyType></r>", "\n<proxyType modified=\"1\">3</proxyType>", true},
        RoundTripCase{"protected text form",
                      [] { return std::unique_ptr<ConfigItem>(std::make_unique<ConfigProtectedString>("p", "")); },
                      "<r><p>PROTECTED:abc</p></r>", "\n<p>abc</p>", false},
        RoundTripCase{"string array with foreign child names",
                      [] { return std::unique_ptr<ConfigItem>(std::make_unique<ConfigStringArray>("a")); },
                      "<r><a><item>x</item><item></item><value>y</value></a></r>",
                      "\n<a>\n<value>x</value>\n<value></value>\n<value>y</value>\n</a>", false},
        RoundTripCase{"string array keeps modified",
                      [] { return std::unique_ptr<ConfigItem>(std::make_unique<ConfigStringArray>("a")); },
                      "<r><a modified=\"1\"></a></r>", "\n<a modified=\"1\"></a>", true}),
    ([](const auto& info) { return KDTestParamName(info.param.what, info.index); }));

TEST(ConfigSet, OnlyRealChangesMarkModified) {
    ConfigString text("s", "a");
    // Set compares with the current value first, so storing an equal value leaves the flag down.
    text.Set("a");
    EXPECT_FALSE(text.Modified());
    // The flag stays up once raised: the item does not remember its first value, so going from "a"
    // to "b" and back still reads as modified.
    text.Set("b");
    text.Set("a");
    EXPECT_TRUE(text.Modified()) << "restoring the earlier value still counts as a change";

    ConfigInt number("n", 3);
    number.Set(3);
    EXPECT_FALSE(number.Modified());
    number.Set(4);
    EXPECT_TRUE(number.Modified());

    ConfigStringArray list("a");
    KelvorStringArray same;
    // Lists are compared by content, not by identity; the same holds for the one-entry lists
    // further down.
    list.Set(same);
    EXPECT_FALSE(list.Modified()) << "two empty lists are equal";
    same.Append("x");
    list.Set(same);
    EXPECT_TRUE(list.Modified());
    // The flag is lowered by hand so that the next check can only fail if Set takes two equal
    // lists for different.
    list.modified = false;
    list.Set(same);
    EXPECT_FALSE(list.Modified());
    // One entry after two calls that passed it shows that Set replaces the content and does not
    // append.
    EXPECT_EQ(list.strings.Count(), 1);
}

TEST(ConfigSet, LoadReplacesTheFlag) {
    ConfigInt number("n", 3);
    number.Set(4);
    // The flag comes from the element's attribute and replaces the one raised by Set, in contrast
    // to Set, which can only raise it.
    LoadItemFromText(number, "<r><n>5</n></r>");
    EXPECT_FALSE(number.Modified()) << "a loaded element without the attribute is unchanged";
    // The load above lowered the flag, so it has to be raised again before the missing element can
    // show that it leaves the flag alone.
    number.Set(6);
    LoadItemFromText(number, "<r><x>5</x></r>");
    EXPECT_TRUE(number.Modified()) << "a missing element leaves the flag alone";
}

// Collects exception reports and debug lines that reach the service hooks.
class ReportCollector : public KEventHooks {
public:
    void OnDebugPrint(const char* line) override { lines.push_back(line); }
    void OnException(ExceptionType, const KDException& e, const char* text) override {
        // Message and text go into one line so that a search covers both. A null text becomes
        // empty, because adding a null pointer to a std::string is undefined.
        lines.push_back(std::string(e.message.GetString()) + "|" + (text ? text : ""));
    }
    void OnClearException(int) override {}
    std::vector<std::string> lines;  // everything reported, in order
};

// Puts a collector in place of the process-wide event hooks for the length of one test, so tests
// can check what was reported as well as what was loaded.
class EncryptedItems : public ::testing::Test {
protected:
    void SetUp() override {
        collector = std::make_shared<ReportCollector>();
        // SetEventHooks hands back the hooks it replaces; they must be kept, or TearDown could not
        // put them back.
        previous = SetEventHooks(collector);
    }
    // Without this, later tests in the same binary would go on reporting into this test's
    // collector.
    void TearDown() override { SetEventHooks(previous); }

    std::string Reports() const {
        std::string all;
        for (const std::string& line : collector->lines) all += line + "\n";
        return all;
    }

    // The fixture keeps its own reference next to the one given to the hooks, so that Reports can
    // read the lines.
    std::shared_ptr<ReportCollector> collector;
    std::shared_ptr<KEventHooks> previous;
};

TEST_F(EncryptedItems, PlainValueIsWrittenEncryptedUnderAKey) {
    ConfigEncryptedString secret("password", "");
    // A value without the "ENCRYPTED:" prefix is taken as it stands, even when a key is given;
    // encryption starts with the next save.
    LoadItemFromText(secret, "<r><password>hunter2</password></r>", "k1");
    EXPECT_EQ(std::string(secret.value), "hunter2");

    std::string saved = SaveItemToText(secret, "k1");
    // Only the prefix is compared, because the encryption is salted and the rest differs from save
    // to save. The search for the plain word and the reload below cover the remainder.
    const std::string prefix = "\n<r>\n<password>ENCRYPTED:";
    ASSERT_EQ(saved.compare(0, prefix.size(), prefix), 0) << saved;
    EXPECT_EQ(saved.find("hunter2"), std::string::npos);

    ConfigEncryptedString again("password", "");
    // The saved text has its own root "r" around the element, so it can be fed back as a parent
    // document without changes.
    LoadItemFromText(again, saved.c_str(), "k1");
    EXPECT_EQ(std::string(again.value), "hunter2");

    EXPECT_EQ(SaveItemToText(secret, nullptr), "\n<r>\n<password>hunter2</password>\n</r>")
        << "without a key values are written plain";
}

TEST_F(EncryptedItems, ValueUnderAnotherKeyLoadsEmptyAndReportsOnlyTheName) {
    // The stored form is put together by hand, prefix plus encrypted text, so that it can use a
    // key other than the "k1" of the load.
    CStr stored = CStr("ENCRYPTED:") + EncryptString("topsecret", "other-key");
    std::string xml = std::string("<r><password>") + stored.GetString() + "</password><userName>u</userName></r>";
    // The default "x" makes the later check meaningful: an empty value proves that the failed
    // decryption cleared the item and did not just leave its default.
    ConfigEncryptedString secret("password", "x");
    ConfigString user("userName", "");
    LoadItemFromText(secret, xml.c_str(), "k1");
    LoadItemFromText(user, xml.c_str(), "k1");

    EXPECT_TRUE(secret.value.IsEmpty());
    EXPECT_EQ(std::string(user.value), "u") << "the load goes on";
    // An empty value is written as an empty element without the prefix, even under a key.
    EXPECT_EQ(SaveItemToText(secret, "k1"), "\n<r>\n<password></password>\n</r>");

    std::string reports = Reports();
    EXPECT_NE(reports.find("Failed to decrypt configuration setting: password"), std::string::npos) << reports;
    // The offset 10 is the length of "ENCRYPTED:", so the search is for the encrypted text alone
    // and would also find it reported without its prefix.
    EXPECT_EQ(reports.find(stored.GetString() + 10), std::string::npos) << "the stored text must never be reported";
}

TEST_F(EncryptedItems, EncryptedValueWithoutKeyLoadsEmpty) {
    CStr stored = CStr("ENCRYPTED:") + EncryptString("v", "k");
    std::string xml = std::string("<r><password>") + stored.GetString() + "</password></r>";
    ConfigEncryptedString secret("password", "x");
    // With a null key the encrypted text must not end up as the value; the item becomes empty,
    // just as with a wrong key.
    LoadItemFromText(secret, xml.c_str(), nullptr);
    EXPECT_TRUE(secret.value.IsEmpty());
}

TEST_F(EncryptedItems, EncryptedArrayRoundTrip) {
    ConfigEncryptedStringArray keys("decryptionKeys");
    KelvorStringArray values;
    values.Append("one");
    values.Append("");
    // Set, unlike an append to the inner strings, raises the modified flag; the last check of this
    // test relies on the flag travelling through the XML.
    keys.Set(values);
    std::string saved = SaveItemToText(keys, "k");
    EXPECT_EQ(saved.find("one"), std::string::npos);
    // Entries are encrypted one by one and an empty one is written as an empty element, so the
    // count and the positions survive the reload.
    EXPECT_NE(saved.find("<value></value>"), std::string::npos) << "empty values stay empty";

    ConfigEncryptedStringArray loaded("decryptionKeys");
    LoadItemFromText(loaded, saved.c_str(), "k");
    // This has to be an ASSERT, as the lines below read entries 0 and 1.
    ASSERT_EQ(loaded.strings.Count(), 2);
    EXPECT_EQ(std::string(*loaded.strings[0]), "one");
    EXPECT_TRUE(loaded.strings[1]->IsEmpty());
    EXPECT_TRUE(loaded.Modified());
}

TEST(ConfigProtected, SavesPlainOrProtected) {
    ConfigProtectedString key("configEncryptionKey", "abc");
    // SaveItemToText leaves the optional arguments of SaveToXML at their defaults, and those give
    // the plain form.
    EXPECT_EQ(SaveItemToText(key), "\n<r>\n<configEncryptionKey>abc</configEncryptionKey>\n</r>");
    KXMLDoc document;
    KXMLElement* root = document.AddElement(nullptr, "r", nullptr, nullptr);
    // With false and DisallowUserInteraction passed explicitly the value gets the "PROTECTED:"
    // prefix. Loading takes that prefix off again, as the "protected text form" case above shows.
    key.SaveToXML(root, nullptr, false, DisallowUserInteraction);
    EXPECT_EQ(std::string(root->GetChildByName("configEncryptionKey")->GetData()), "PROTECTED:abc");
}

using ShareList = ConfigList<NetworkShareConfig>;

TEST(ConfigListItems, EveryChildGivesAnEntry) {
    ShareList list("networkShares");
    // The three children cover a normal entry, an empty one and one with a foreign wrapper name
    // and odd letter case. None may be skipped, since a dropped child would shift the entries
    // after it.
    LoadItemFromText(list,
                     "<r><networkShares>"
                     "<value><NetworkShareConfig><uncPath>a</uncPath></NetworkShareConfig></value>"
                     "<value></value>"
                     "<other><networkshareconfig><UNCPATH>c</UNCPATH></networkshareconfig></other>"
                     "</networkShares></r>");
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(std::string(list.GetAt(0)->uncPath.value), "a");
    EXPECT_TRUE(list.GetAt(1)->uncPath.value.IsEmpty()) << "an empty value gives defaults";
    EXPECT_EQ(std::string(list.GetAt(2)->uncPath.value), "c");
    EXPECT_FALSE(list.Modified());
    // Saving brings everything to one form: the wrapper is always "value", names get their usual
    // case back, and fields that were missing in the input are written as empty elements.
    EXPECT_EQ(SaveItemToText(list),
              "\n<r>\n<networkShares>"
              "\n<value>\n<NetworkShareConfig>\n<uncPath>a</uncPath>\n<username></username>"
              "\n<password></password>\n</NetworkShareConfig>\n</value>"
              "\n<value>\n<NetworkShareConfig>\n<uncPath></uncPath>\n<username></username>"
              "\n<password></password>\n</NetworkShareConfig>\n</value>"
              "\n<value>\n<NetworkShareConfig>\n<uncPath>c</uncPath>\n<username></username>"
              "\n<password></password>\n</NetworkShareConfig>\n</value>"
              "\n</networkShares>\n</r>");
}

TEST(ConfigListItems, OwnFlagFollowsChangesOfTheList) {
    ShareList list("networkShares");
    list.Clear(true);
    EXPECT_FALSE(list.Modified()) << "clearing an empty list is no change";

    auto* share = new NetworkShareConfig();
    list.PutRear(share);
    EXPECT_TRUE(list.Modified());
    // With the list's own flag lowered, a true result below can only come from the entry.
    list.modified = false;
    share->uncPath.Set("x");
    EXPECT_TRUE(list.Modified()) << "an entry's change counts";
    // The entry's flag is read on each call and not stored in the list, so lowering it makes the
    // list unmodified again.
    share->uncPath.modified = false;
    EXPECT_FALSE(list.Modified());

    list.Remove(share);
    EXPECT_TRUE(list.Modified());
    // Remove only takes the entry out of the list and does not delete it, so the caller has to.
    delete share;

    list.modified = false;
    list.PutRear(new NetworkShareConfig());
    // PutRear has just raised the flag; lowering it here leaves Clear as the only possible cause
    // of the next result. Both the flag and its effect on the list's element are then checked.
    list.modified = false;
    list.Clear(true);
    EXPECT_TRUE(list.Modified());
    EXPECT_NE(SaveItemToText(list).find("<networkShares modified=\"1\">"), std::string::npos);
}

TEST(ConfigAggregates, MissingElementKeepsDefaultsAndFlags) {
    ConfigProxyServer proxy("proxyServer");
    // Set raises the member's flag before the load, so the test can tell that a missing element
    // resets neither the value nor the flag.
    proxy.proxyServer.Set("p:1");
    LoadItemFromText(proxy, "<r><somethingElse/></r>");
    EXPECT_EQ(std::string(proxy.proxyServer.value), "p:1");
    EXPECT_TRUE(proxy.Modified());
}

TEST(ConfigAggregates, ModifiedAttributeOnlyWhenAMemberChanged) {
    ConfigProxyServer proxy("proxyServer");
    EXPECT_EQ(SaveItemToText(proxy).find("modified"), std::string::npos);
    // The group has no change of its own: its attribute follows from the changed member. That
    // member is marked as well and written as the number 3, while the untouched "enabled" gets no
    // attribute.
    proxy.proxyType.Set(ptSocks5);
    std::string saved = SaveItemToText(proxy);
    EXPECT_NE(saved.find("<proxyServer modified=\"1\">"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<proxyType modified=\"1\">3</proxyType>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<enabled>0</enabled>"), std::string::npos) << saved;
}

}  // namespace
