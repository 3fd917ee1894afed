// Values of the XML-RPC dialect: how each is written, how text is read back,
// struct member order, and malformed or hostile value text.
#include <gtest/gtest.h>

#include <string>

#include "foundation/KelvorHashFunctions.h"
#include "tests/support/xmlrpc/XmlRpcTestSupport.h"
#include "xmlrpc/KXRSerializer.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRValueArray.h"

namespace {

// Checks the text form of values in both directions: typed values, arrays and structs are written
// to exact strings, and strings are read back into typed values. Written and ReadValue carry the
// tests of single values, while the struct tests go through Serialize, DeserializeFrom and the
// look-ups, where the order of members follows hash buckets and not insertion. Malformed and
// deeply nested texts must fail in a defined way, mostly as an exception with a given code. The
// final test holds the streaming serializer to the same text form.
std::string Written(const KXRValue& v) {
    CStr out;
    v.SerializeTo(out);
    return out.GetString();
}

// One accepted text and what it must read as. The type decides whether number or string is
// compared; the other field is then only filler.
struct ReadCase {
    const char* text;
    ValueType type;
    int64_t number;      // bool, int and int64 cases
    const char* string;  // string cases
};

class ValueReading : public testing::TestWithParam<ReadCase> {};

TEST_P(ValueReading, GivesTypeAndContent) {
    const ReadCase& c = GetParam();
    auto v = ReadValue(c.text);
    // Has to stop the test on a mismatch, because the getters below are chosen by the expected
    // type and not by the one that was read.
    ASSERT_EQ(v->GetType(), c.type) << c.text;
    switch (c.type) {
        case xrvBool:
            EXPECT_EQ(v->GetBool(), c.number != 0);
            break;
        case xrvInt:
            EXPECT_EQ(v->GetInt(), c.number);
            break;
        case xrvInt64:
            EXPECT_EQ(v->GetInt64(), c.number);
            break;
        default:
            EXPECT_STREQ(v->GetString().GetString(), c.string);
    }
}

// The prefix decides the type, not the size of the number: _i8:-7 would fit an int and still reads
// as int64. Without its colon, _i8 is an ordinary string. Tag names match in capitals too, and
// bare or empty text reads as a string.
INSTANTIATE_TEST_SUITE_P(
    Dialect, ValueReading,
    testing::Values(ReadCase{"<value><string>_i8:5000000000</string></value>", xrvInt64, 5000000000, nullptr},
                    ReadCase{"<value><string>_i8:-7</string></value>", xrvInt64, -7, nullptr},
                    ReadCase{"<value><string>_li:12</string></value>", xrvInt64, 12, nullptr},
                    ReadCase{"<value><i4>42</i4></value>", xrvInt, 42, nullptr},
                    ReadCase{"<value><INT>42</INT></value>", xrvInt, 42, nullptr},
                    ReadCase{"<value><boolean>1</boolean></value>", xrvBool, 1, nullptr},
                    ReadCase{"<value><boolean>0</boolean></value>", xrvBool, 0, nullptr},
                    ReadCase{"<value><string>_i8</string></value>", xrvString, 0, "_i8"},
                    ReadCase{"<value><string>a&lt;b &amp; c</string></value>", xrvString, 0, "a<b & c"},
                    ReadCase{"<value>abc</value>", xrvString, 0, "abc"}, ReadCase{"<value></value>", xrvString, 0, ""},
                    // The "value" child is stepped into from a param.
                    ReadCase{"<param><value><int>9</int></value></param>", xrvInt, 9, nullptr}));

TEST(ValueReading, RefusesTypesThatCannotBeReceived) {
    for (const char* text :
         {"<value><double>1.5</double></value>", "<value><base64>AAAA</base64></value>",
          "<value><dateTime.iso8601>20200101T00:00:00</dateTime.iso8601></value>", "<value><nil/></value>"}) {
        auto e = CaughtException([&] { ReadValue(text); });
        ASSERT_TRUE(e) << text;
        // The texts are well formed, only their types are not read here, hence xNotSupported and
        // not xXMLParseFailed. Doubles therefore go one way: they can be written, as the next test
        // shows, but not received.
        EXPECT_EQ(e->code, xNotSupported) << text;
    }
}

TEST(ValueWriting, EachTypeHasItsExactText) {
    EXPECT_EQ(Written(KXRValue(int64_t{5000000000})), "<string>_i8:5000000000</string>");
    // Doubles come out with six decimals, so 1.5 becomes 1.500000.
    EXPECT_EQ(Written(KXRValue(1.5)), "<double>1.500000</double>");
    EXPECT_EQ(Written(KXRValue(true)), "<boolean>1</boolean>");
    EXPECT_EQ(Written(KXRValue(-3)), "<int>-3</int>");
    EXPECT_EQ(Written(KXRValue("a<b&\"")), "<string>a&lt;b&amp;&quot;</string>");
    // Nothing else keeps this pointer, so the value has to take the struct over; the same goes for
    // the array below.
    EXPECT_EQ(Written(KXRValue(new KXRStruct)), "<struct></struct>");
    EXPECT_EQ(Written(KXRValue(new KXRValueArray)), "<array><data></data></array>");
    // StringXml and IntXml include the surrounding value element, which SerializeTo leaves out.
    EXPECT_EQ(KXRValue::StringXml("x<y").GetString(), std::string("<value><string>x&lt;y</string></value>"));
    EXPECT_EQ(KXRValue::IntXml(7).GetString(), std::string("<value><int>7</int></value>"));
}

TEST(ValueWriting, ArrayOfStringsKeepsOrderAndReadsBack) {
    KelvorArray<CStr, KNullMutex> strings(true, 4, 25);
    strings.Append(new CStr("one"));
    strings.Append(new CStr("two"));
    KXRValue v(strings);
    EXPECT_EQ(Written(v),
              "<array><data><value><string>one</string></value><value><string>two</string></value></data></array>");
    // ReadValue looks for a value element and Written does not give one, so it is put back around
    // the text.
    auto back = ReadValue(("<value>" + Written(v) + "</value>").c_str());
    KelvorArray<CStr, KNullMutex> out(true, 4, 25);
    back->GetCheckedCStrArray(&out);
    ASSERT_EQ(out.Count(), 2);
    EXPECT_STREQ(out.GetAt(1)->GetString(), "two");
}

TEST(StructOrder, MembersAreWrittenInBucketOrder) {
    KXRStruct s;
    s.Insert("b", 1);
    s.Insert("a", 2);
    s.Insert("c", 3);
    // Inserted as b, a, c but written as c, a, b: the hash of a name picks its bucket, and the
    // buckets are walked in turn. Another hash function or number of buckets would change the text
    // that goes out.
    EXPECT_EQ(std::string(s.Serialize().GetString()),
              "<struct><member><name>c</name><value><int>3</int></value></member>"
              "<member><name>a</name><value><int>2</int></value></member>"
              "<member><name>b</name><value><int>1</int></value></member></struct>");
}

TEST(StructOrder, MembersSharingABucketKeepInsertionOrder) {
    // Both names must fall into bucket 7 of 10. If a change of the hash ever parted them, the loop
    // below would no longer test a shared bucket, so this is asserted first.
    ASSERT_EQ(StringHash("hostname", 10), 7u);
    ASSERT_EQ(StringHash("verified", 10), 7u);
    // Both orders are tried, because a fixed order within the bucket would satisfy one of them
    // anyway.
    for (bool hostnameFirst : {true, false}) {
        KXRStruct s;
        s.Insert(hostnameFirst ? "hostname" : "verified", 1);
        s.Insert(hostnameFirst ? "verified" : "hostname", 2);
        std::string text = s.Serialize().GetString();
        size_t h = text.find("hostname"), v = text.find("verified");
        EXPECT_EQ(h < v, hostnameFirst) << text;
    }
}

TEST(StructMembers, NamesAreWrittenUnescapedAndValuesEscaped) {
    KXRStruct s;
    s.Insert("a&b<c", "x&y");
    EXPECT_EQ(std::string(s.Serialize().GetString()),
              "<struct><member><name>a&b<c</name><value><string>x&amp;y</string></value></member></struct>");
}

TEST(StructMembers, DuplicatesAreKeptAndLookupFindsTheFirst) {
    KXRStruct s;
    s.Insert("k", 1);
    s.Insert("k", 2);
    // Insert does not replace an earlier member, so inserting a name again is no way to change its
    // value: the look-up still gives the first.
    EXPECT_EQ(s.Count(), 2);
    EXPECT_EQ(s.LookupValue("k")->GetInt(), 1);
}

TEST(StructMembers, MissingMemberAndWrongTypeFail) {
    KXRStruct s;
    s.Insert("n", 5);
    auto missing = CaughtException([&] { s.LookupValue("missing"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, xKeyNotFound);
    EXPECT_STREQ(missing->message.GetString(), "Could not find XML struct member: missing");
    auto wrong = CaughtException([&] { s.LookupStringValue("n"); });
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->code, xValueTypeMismatch);
    // The numbers are those of ValueType, 6 for the expected string and 2 for the int found.
    // Renumbering the enum changes this message.
    EXPECT_STREQ(wrong->message.GetString(), "Incorrect type - expected=6 actual=2");
}

TEST(StructMembers, RoundTripThroughText) {
    KXRStruct s;
    s.Insert("size", int64_t{-5000000000});
    s.Insert("name", "x<y");
    s.Insert("on", true);
    auto* inner = new KXRValueArray;
    inner->Append(new KXRValue(7));
    // The array takes over the value and the struct takes over the array, so nothing is deleted
    // here.
    s.Insert("list", inner);
    KXRStruct back;
    back.DeserializeFrom(s.Serialize());
    EXPECT_EQ(back.LookupValue("size")->GetInt64(), -5000000000);
    EXPECT_EQ(back.LookupStringValue("name"), "x<y");
    EXPECT_TRUE(back.LookupValue("on")->GetBool());
    EXPECT_EQ(back.LookupValue("list")->GetArray()->GetAt(0)->GetInt(), 7);
    // The second struct received its members in bucket order and not in the order of the inserts
    // above. The texts still agree, because the same names fall into the same buckets again.
    EXPECT_EQ(std::string(back.Serialize().GetString()), s.Serialize().GetString());
}

TEST(StructMembers, MemberWithoutNameOrValueStopsTheReadKeepingEarlierMembers) {
    for (const char* bad : {"<member><value><int>2</int></value></member>", "<member><name>b</name></member>"}) {
        // The bad member stands between two good ones: a has to survive, and c must not be
        // reached.
        std::string text = std::string("<struct><member><name>a</name><value><int>1</int></value></member>") + bad +
                           "<member><name>c</name><value><int>3</int></value></member></struct>";
        ParsedXml xml(text.c_str());
        ASSERT_TRUE(xml.ok);
        KXRStruct s;
        auto e = CaughtException([&] { s.DeserializeFrom(xml.Root()); });
        ASSERT_TRUE(e) << bad;
        EXPECT_EQ(e->code, xXMLParseFailed);
        // A failed read is not rolled back. Whoever catches the exception holds a struct with the
        // members read up to that point.
        EXPECT_EQ(s.Count(), 1);
        EXPECT_EQ(s.LookupValue("a")->GetInt(), 1);
    }
}

TEST(StructText, RootMustBeStructAndTextMustParse) {
    KXRStruct s;
    auto notStruct = CaughtException([&] { s.DeserializeFrom(CStr("<array></array>")); });
    ASSERT_TRUE(notStruct);
    EXPECT_EQ(notStruct->code, xXMLParseFailed);
    EXPECT_STREQ(notStruct->message.GetString(), "struct element not found");
    auto broken = CaughtException([&] { s.DeserializeFrom(CStr("<struct>")); });
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->code, xXMLParseFailed);
    // Only the start is compared, because the rest is the detail of the parse error.
    EXPECT_TRUE(CStr(broken->message).StartsWith("error parsing struct: "));
}

TEST(ArrayReading, ArrayWithoutDataFailsAndEmptyFormsRead) {
    // An array element needs its data child, and leaving it out is an error. An empty data child
    // is simply an array of no values.
    auto e = CaughtException([] { ReadValue("<value><array></array></value>"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
    EXPECT_EQ(ReadValue("<value><array><data></data></array></value>")->GetArray()->Count(), 0);
    EXPECT_EQ(ReadValue("<value><struct></struct></value>")->GetStruct()->Count(), 0);
}

// Wraps one int in the given number of arrays: Nested(2) is an array within an array that holds 1.
std::string Nested(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<value><array><data>";
    text += "<value><int>1</int></value>";
    for (int i = 0; i < levels; ++i) text += "</data></array></value>";
    return text;
}

TEST(HostileValues, NestingIsBoundedWithoutExhaustingTheStack) {
    // The bound is inclusive: exactly MaxNesting arrays around the int are still read, and one
    // more is refused.
    EXPECT_EQ(ReadValue(Nested(KXRValue::MaxNesting).c_str())->GetType(), xrvArray);
    auto deep = CaughtException([] { ReadValue(Nested(KXRValue::MaxNesting + 1).c_str()); });
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->code, xXMLParseFailed);

    // Far deeper than the document model allows: the parse itself fails cleanly.
    std::string huge = Nested(100000);
    KXMLDoc document;
    // Goes to the document directly, where a failed parse is reported by the result 0 and not by
    // an exception.
    EXPECT_EQ(document.ParseDocument(huge.c_str(), huge.size(), false), 0);
}

TEST(HostileValues, StructsNestedInArraysCountTowardsTheBound) {
    std::string text;
    // There is no array in this text, so the struct levels alone must pass the bound; a count that
    // looked only at arrays would let it through.
    const int levels = KXRValue::MaxNesting + 5;
    for (int i = 0; i < levels; ++i) text += "<value><struct><member><name>m</name>";
    text += "<value>x</value>";
    for (int i = 0; i < levels; ++i) text += "</member></struct></value>";
    auto e = CaughtException([&] { ReadValue(text.c_str()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
}

TEST(Serializer, WritesTheSameTextAsValues) {
    CStr out;
    // The writer appends to the given string as the calls come, so each start call needs its end
    // call, in reverse order.
    KXRSerializer w(out);
    w.ArrayStart();
    w.ValueStart();
    w.StructStart();
    w.StructMember("name", "a<b");
    w.StructMember("size", int64_t{5000000000});
    w.StructMember("n", 3);
    w.StructMember("dir", false);
    w.StructEnd();
    w.ValueEnd();
    // With true as the second argument the value gets its own value element, ready to stand in an
    // array. The struct above needed ValueStart and ValueEnd for that.
    w.Value("s", true);
    w.Value(7, true);
    w.ArrayEnd();
    EXPECT_EQ(std::string(out.GetString()),
              "<array><data><value><struct>"
              "<member><name>name</name><value><string>a&lt;b</string></value></member>"
              "<member><name>size</name><value><string>_i8:5000000000</string></value></member>"
              "<member><name>n</name><value><int>3</int></value></member>"
              "<member><name>dir</name><value><boolean>0</boolean></value></member>"
              "</struct></value><value><string>s</string></value><value><int>7</int></value></data></array>");
}

}  // namespace
