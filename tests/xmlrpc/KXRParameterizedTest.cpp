// Named parameters: the text each AddParam writes and the look-ups by name.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/xmlrpc/XmlRpcTestSupport.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRSerializable.h"
#include "xmlrpc/KXRStruct.h"

namespace {

// Exercises named parameters in both directions: the text that each AddParam form appends, and the
// look-up of a parameter by name in a parsed document. The writing tests use the bare Params
// subclass, whose text grows with each call, while the reading tests mostly build a Received,
// which parses a whole call and hands its params element over as the source for the getters. Later
// tests cover the static readers for directly serialisable objects, and objects that travel as a
// struct parameter or as escaped text inside a struct member. Failures are caught as exceptions
// and compared by code, by message or by both.
class Params : public KXRParameterized {};

std::string Text(const KXRParameterized& p) { return p.GetText().GetString(); }

TEST(ParamWriting, StartParamsOnceAndEachForm) {
    Params p;
    p.StartParams();
    p.AddParam("size", 1);
    EXPECT_EQ(Text(p), "<params><param name=\"size\"><value><int>1</int></value></param>");
    // A second StartParams must add nothing, since another opening tag after the first param would
    // spoil the document.
    p.StartParams();
    EXPECT_EQ(Text(p), "<params><param name=\"size\"><value><int>1</int></value></param>");

    // AddParamRaw puts its text inside the value element as it is, while the string form escapes
    // it. An int64 is written as a string with the prefix _i8: in front, so 5000000000, which does
    // not fit into 32 bits, still gets through.
    struct Case {
        std::function<void(Params&)> add;
        const char* text;
    } cases[] = {
        {[](Params& q) { q.AddParam("path", "a<b"); },
         "<param name=\"path\"><value><string>a&lt;b</string></value></param>"},
        {[](Params& q) { q.AddParamRaw("x", "<int>3</int>"); },
         "<param name=\"x\"><value><int>3</int></value></param>"},
        {[](Params& q) { q.AddParam("t", int64_t{5000000000}); },
         "<param name=\"t\"><value><string>_i8:5000000000</string></value></param>"},
        {[](Params& q) { q.AddParam("b", true); }, "<param name=\"b\"><value><boolean>1</boolean></value></param>"},
        {[](Params& q) { q.AddParam("d", 0.25); },
         "<param name=\"d\"><value><double>0.250000</double></value></param>"},
        {[](Params& q) {
             // The value, like the struct in the next case, dies when the lambda returns, and the
             // text is compared only afterwards. AddParam therefore has to finish writing before
             // it comes back and must not rely on the pointer later.
             KXRValue v(9);
             q.AddParam("v", &v);
         },
         "<param name=\"v\"><value><int>9</int></value></param>"},
        {[](Params& q) {
             KXRStruct s;
             s.Insert("a", 1);
             q.AddParam("s", &s);
         },
         "<param name=\"s\"><value><struct><member><name>a</name><value><int>1</int></value></member></struct>"
         "</value></param>"},
    };
    for (const Case& c : cases) {
        // A fresh object without StartParams shows that AddParam does not write the params opening
        // itself; the text is just the one param element.
        Params q;
        c.add(q);
        EXPECT_EQ(Text(q), c.text);
    }
}

TEST(ParamWriting, NullTextsAndObjectsFailWithoutChangingTheText) {
    Params p;
    p.StartParams();
    // The cast picks the overload: a bare nullptr would fit the string and the object pointers
    // equally well and would not compile.
    auto text = CaughtException([&] { p.AddParam("x", static_cast<const char*>(nullptr)); });
    ASSERT_TRUE(text);
    EXPECT_EQ(text->code, xNotSupported);
    EXPECT_STREQ(text->message.GetString(), "AddParam: NULL string parameter");
    auto object = CaughtException([&] { p.AddParam("x", static_cast<const KXRSerializable*>(nullptr)); });
    ASSERT_TRUE(object);
    EXPECT_STREQ(object->message.GetString(), "AddParam: NULL object parameter");
    EXPECT_EQ(Text(p), "<params>");
}

// An object whose writing fails halfway.
class FailingObject : public KXRDirectlySerializable {
public:
    // Appends a tag before it throws, so a caller that writes straight into its own text has
    // something to undo.
    void SerializeTo(CStr& out) const override {
        out += "<struct>";
        KD_THROW_MSG(xFailed, "broken");
    }
    void DeserializeFrom(const KXMLElement*) override {}
};

TEST(ParamWriting, AFailedObjectLeavesNoPartialParam) {
    Params p;
    p.StartParams();
    FailingObject bad;
    EXPECT_TRUE(CaughtException([&] { p.AddParam("o", &bad); }));
    // Neither the param opening nor the struct tag written before the throw may stay, or the next
    // AddParam would land inside an unclosed element.
    EXPECT_EQ(Text(p), "<params>");
}

// A received call document with its params as the source.
struct Received {
    // Wraps the given params text into a complete call document, parses it and makes the params
    // element the source for look-ups by name. If the document has no such element, the call stays
    // without a source, and the getters then assert.
    explicit Received(const char* params) {
        std::string text = std::string("<methodCall><methodName>m</methodName>") + params + "</methodCall>";
        call = KXRMethodCall::Deserialize(text.c_str());
        if (KXMLElement* p = call->Document().GetElementByPath("methodCall\\params")) call->SetXmlParamSource(p);
    }
    // Keeps the parsed document alive; the parameter source set in the constructor points into it.
    std::unique_ptr<KXRMethodCall> call;
};

TEST(ParamReading, GettersByExactName) {
    Received r(
        "<params><param name=\"i\"><value><i4>7</i4></value></param>"
        "<param name=\"a\"><value><string>_i8:123</string></value></param>"
        "<param name=\"b\"><value><string>_li:123</string></value></param>"
        "<param name=\"s\"><value>bare</value></param>"
        "<param name=\"dup\"><value><int>1</int></value></param>"
        "<param name=\"dup\"><value><int>2</int></value></param>"
        "<param name=\"f\"><value><boolean>1</boolean></value></param>"
        "<param name=\"novalue\"></param></params>");
    KXRMethodCall& c = *r.call;
    EXPECT_EQ(c.GetIntParam("i"), 7);
    // Both prefixes, _i8: and _li:, mark a 64-bit number inside a string element, and 123 is what
    // remains after the prefix.
    EXPECT_EQ(c.GetInt64Param("a"), 123);
    EXPECT_EQ(c.GetInt64Param("b"), 123);
    // Text that stands directly in the value element, without a type element, reads as a string.
    EXPECT_EQ(c.GetStringParam("s"), "bare");
    // When a name occurs twice the first param wins, so this gives 1 and not 2.
    EXPECT_EQ(c.GetIntParam("dup"), 1);
    EXPECT_TRUE(c.GetBoolParam("f"));
    EXPECT_TRUE(c.ContainsParam("i"));
    EXPECT_FALSE(c.ContainsParam("I"));

    // All these failures share one code, so only the message tells a wrong type, an unknown name
    // and an absent value apart. ContainsParam is in the table as well: a param that matches by
    // name but has no value child makes it throw instead of returning false.
    struct Failure {
        std::function<void()> get;
        KDExceptionCode code;
        const char* message;
    } failures[] = {
        {[&] { c.GetInt64Param("s"); }, xXMLParseFailed, "Expected int64 value not found"},
        {[&] { c.GetIntParam("s"); }, xXMLParseFailed, "Expected int/i4 value not found"},
        {[&] { c.GetBoolParam("i"); }, xXMLParseFailed, "Expected bool value not found"},
        {[&] { c.GetIntParam("missing"); }, xXMLParseFailed, "Element with name=missing not found"},
        {[&] { c.GetIntParam("novalue"); }, xXMLParseFailed, "Value child not found in param"},
        {[&] { c.ContainsParam("novalue"); }, xXMLParseFailed, "Value child not found in param"},
    };
    for (const Failure& f : failures) {
        auto e = CaughtException(f.get);
        ASSERT_TRUE(e) << f.message;
        EXPECT_EQ(e->code, f.code);
        EXPECT_STREQ(e->message.GetString(), f.message);
    }
}

TEST(ParamReading, WithoutSourceContainsIsFalseAndGettersAssert) {
    KXRMethodCall call("Ping");
    EXPECT_FALSE(call.ContainsParam("objectHandle"));
    auto e = CaughtException([&] { call.GetIntParam("objectHandle"); });
    ASSERT_TRUE(e);
    // Asking before a source is set is a mistake of the caller and not a flaw in received text,
    // hence the assert code instead of xXMLParseFailed.
    EXPECT_EQ(e->code, xAssertFailed);
    EXPECT_STREQ(e->message.GetString(), "xmlParamSource has not been set");
    // A null element is refused when it is set, not later at the first getter.
    auto wrongElement = CaughtException([&] { call.SetXmlParamSource(nullptr); });
    ASSERT_TRUE(wrongElement);
    EXPECT_STREQ(wrongElement->message.GetString(), "Expected params element.");
}

TEST(ParamReading, PositionalValuesOfAReceivedCall) {
    // Params without names are collected by position during Deserialize, so SetXmlParamSource is
    // not needed for them.
    auto call = KXRMethodCall::Deserialize(
        "<methodCall><methodName>m</methodName><params><param><value><int>1</int></value></param>"
        "<param><value><string>x</string></value></param></params></methodCall>");
    EXPECT_EQ(call->GetMethodName(), "m");
    ASSERT_EQ(call->PositionalParams().Count(), 2);
    EXPECT_EQ(call->PositionalParams().GetAt(0)->GetInt(), 1);
    EXPECT_EQ(call->PositionalParams().GetAt(1)->GetString(), "x");
    // GetText holds what this side has written. A call that was read has a method name and params
    // but no text of its own.
    EXPECT_TRUE(call->GetText().IsEmpty());
}

// Directly serialisable readers.
TEST(DirectReaders, TypedChildrenAndTheirFailures) {
    // One parent holds a child of each kind. The readers take the parent and pick the child of
    // their own type wherever it stands, so the order of the children does not matter.
    ParsedXml xml("<v><int>5</int><string>_i8:77</string><boolean>1</boolean><array><data/></array></v>");
    ASSERT_TRUE(xml.ok);
    EXPECT_EQ(KXRDirectlySerializable::DeserializeInt(xml.Root()), 5);
    EXPECT_EQ(KXRDirectlySerializable::DeserializeInt64(xml.Root()), 77);
    EXPECT_TRUE(KXRDirectlySerializable::DeserializeBool(xml.Root()));
    EXPECT_NE(KXRDirectlySerializable::MoveToArrayData(xml.Root()), nullptr);
    // The first child is the int element with no array below it; the answer to that is null and
    // not an exception.
    EXPECT_EQ(KXRDirectlySerializable::MoveToArrayData(xml.Root()->GetFirstChild()), nullptr);
    auto missing = CaughtException([&] { KXRDirectlySerializable::DeserializeDouble(xml.Root()); });
    ASSERT_TRUE(missing);
    // An absent double gives xNotSupported, unlike the malformed int64 texts below, which give
    // xXMLParseFailed.
    EXPECT_EQ(missing->code, xNotSupported);
    auto null = CaughtException([] { KXRDirectlySerializable::DeserializeString(nullptr); });
    ASSERT_TRUE(null);
    EXPECT_EQ(null->code, xAssertFailed);
    EXPECT_STREQ(null->message.GetString(), "NULL != element");

    // Both texts are shorter than the four characters of the prefix _i8: and must be refused, not
    // read past their end.
    for (const char* shortText : {"<v><string>_i8</string></v>", "<v><string></string></v>"}) {
        ParsedXml s(shortText);
        auto e = CaughtException([&] { KXRDirectlySerializable::DeserializeInt64(s.Root()); });
        ASSERT_TRUE(e) << shortText;
        EXPECT_EQ(e->code, xXMLParseFailed);
    }
}

// A struct-converting object.
class Point : public KXRSerializable {
public:
    int x = 0;
    // Returns a newly allocated struct to which Point keeps no pointer, so freeing it is up to the
    // caller.
    KXRStruct* ToStruct() const override {
        auto* s = new KXRStruct;
        s->Insert("x", x);
        return s;
    }
    // If the member is absent, LookupValue throws before the assignment and x keeps its old value.
    void FromStruct(KXRStruct* s) override { x = s->LookupValue("x")->GetInt(); }
};

TEST(Serializable, TravelsAsAStructAndRefusesOtherValues) {
    Point p;
    p.x = 4;
    Params out;
    out.AddParam("p", &p);
    EXPECT_EQ(Text(out),
              "<param name=\"p\"><value><struct><member><name>x</name><value><int>4</int></value></member>"
              "</struct></value></param>");
    // The written param is put back between params tags next to a plain int, so one document
    // serves both the round trip and the refusal.
    Received r(("<params>" + Text(out) + "<param name=\"n\"><value><int>1</int></value></param></params>").c_str());
    Point back;
    r.call->GetObjectParam("p", static_cast<KXRSerializable*>(&back));
    EXPECT_EQ(back.x, 4);
    // The param n exists and has a valid value, but FromStruct needs a struct and an int cannot be
    // turned into one.
    auto e = CaughtException([&] { r.call->GetObjectParam("n", static_cast<KXRSerializable*>(&back)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
    EXPECT_STREQ(e->message.GetString(), "Could not deserialize object");
    EXPECT_EQ(p.ToKXRValue()->GetType(), xrvStruct);
}

TEST(Serializable, DirectObjectsEmbedAsEscapedDocuments) {
    class Doc : public KXRDirectlySerializable {
    public:
        int n = 0;
        void SerializeTo(CStr& out) const override { out.AppendFormat("<int>%d</int>", n); }
        void DeserializeFrom(const KXMLElement* e) override { n = DeserializeInt(e); }
    } doc;
    doc.n = 12;
    KXRStruct s;
    s.Insert("obj", &doc);
    // Inside a struct a directly serialisable object becomes a string: its own text is wrapped in
    // a value element and the whole is escaped, so to the outer document it is plain text.
    EXPECT_EQ(std::string(s.Serialize().GetString()),
              "<struct><member><name>obj</name><value><string>&lt;value&gt;&lt;int&gt;12&lt;/int&gt;&lt;/value&gt;"
              "</string></value></member></struct>");
    Doc back;
    // Reading goes the other way: the string is unescaped and parsed as a small document of its
    // own, and DeserializeFrom then finds the int below the value element.
    s.LookupObjectValue("obj", &back);
    EXPECT_EQ(back.n, 12);
}

}  // namespace
