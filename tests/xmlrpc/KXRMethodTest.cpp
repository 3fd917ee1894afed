// Calls, responses, faults and the exception document, pinned by golden texts.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/xmlrpc/XmlRpcTestSupport.h"
#include "xmlrpc/KXRException.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace {

// Checks the XML documents in both directions: texts that are written are compared character by
// character, and texts that are received are parsed and queried or must be rejected. Exceptions
// take the longest path, from a chain of exceptions to an exception document, into the fault
// string of a response, and back through Deserialize and KXRException. The round trip tests
// compare original and result level by level, including the stack frames. Broken input must end in
// the one parse failure code.
std::string Text(const KXRParameterized& p) { return p.GetText().GetString(); }

TEST(CallDocument, PingGolden) {
    KXRMethodCall call("Ping");
    // No param was ever started, yet the first EndParams must still write the empty params element
    // and close the call. The second one must add nothing, so ending a document twice does no
    // harm.
    call.EndParams();
    call.EndParams();
    EXPECT_EQ(Text(call),
              "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params></params></methodCall>");
}

TEST(CallDocument, ReceivedCallNeedsMethodCallAndMethodName) {
    // In order: no method name, a wrong root element, a root that is never closed, and text
    // without any markup.
    for (const char* bad : {"<methodCall><params/></methodCall>", "<call><methodName>x</methodName></call>",
                            "<methodCall><methodName>x</methodName>", "not xml at all"}) {
        auto e = CaughtException([&] { KXRMethodCall::Deserialize(bad); });
        ASSERT_TRUE(e) << bad;
        EXPECT_EQ(e->code, xXMLParseFailed) << bad;
    }
}

TEST(ResponseDocument, ObjectHandleGolden) {
    KXRMethodResponse r;
    r.StartParams();
    // The name attribute on param is an addition of this layer; standard XML-RPC params are only
    // positional.
    r.AddParam("objectHandle", 7);
    r.EndParams();
    EXPECT_EQ(Text(r),
              "<?xml version=\"1.0\"?><methodResponse><params><param name=\"objectHandle\"><value><int>7</int></value>"
              "</param></params></methodResponse>");
}

TEST(ResponseDocument, FaultReplacesTheDocument) {
    KXRMethodResponse r;
    r.StartParams();
    r.AddParam("x", 1);
    // The fault discards the param already written, since a response holds either params or a
    // fault. The StartParams and EndParams calls that follow must not reopen the document or
    // append to it.
    r.SetFault(1, "a<b");
    r.StartParams();
    r.EndParams();
    EXPECT_EQ(Text(r),
              "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name><value>"
              "<int>1</int></value></member><member><name>faultString</name><value><string>a&lt;b</string></value>"
              "</member></struct></value></fault></methodResponse>");
    // IsFault speaks about a response that was received. It stays false on the writing side even
    // though a fault was set, and turns true below after Deserialize.
    EXPECT_FALSE(r.IsFault());

    KXRMethodResponse received;
    received.Deserialize(r.GetText());
    EXPECT_TRUE(received.IsFault());
    EXPECT_EQ(received.GetFaultCode(), 1);
    EXPECT_EQ(received.GetFaultString(), "a<b");
}

TEST(ResponseDocument, ReceivedParamsAreReadable) {
    KXRMethodResponse received;
    received.Deserialize(
        "<?xml version=\"1.0\"?><methodResponse><params><param name=\"objectHandle\"><value><int>7</int></value>"
        "</param></params></methodResponse>");
    EXPECT_FALSE(received.IsFault());
    EXPECT_EQ(received.GetIntParam("objectHandle"), 7);
    KXRMethodResponse empty;
    // A bare root element is accepted as a response without params, and asking for a param then
    // gives false and does not throw.
    empty.Deserialize("<methodResponse/>");
    EXPECT_FALSE(empty.ContainsParam("x"));
}

TEST(ResponseDocument, MalformedFaultsAreRejected) {
    // Each entry breaks one rule: the value must be a struct, it must have both faultCode and
    // faultString, the code must be an int and the string a string. A value without a type tag
    // counts as a string, so the bare x is valid and only the other member is at fault.
    const char* faults[] = {
        "<value><int>1</int></value>",
        "<value><struct><member><name>faultString</name><value>x</value></member></struct></value>",
        "<value><struct><member><name>faultCode</name><value><int>1</int></value></member></struct></value>",
        "<value><struct><member><name>faultCode</name><value><string>1</string></value></member>"
        "<member><name>faultString</name><value>x</value></member></struct></value>",
        "<value><struct><member><name>faultCode</name><value><int>1</int></value></member>"
        "<member><name>faultString</name><value><int>2</int></value></member></struct></value>",
        "",
    };
    for (const char* fault : faults) {
        std::string text = std::string("<methodResponse><fault>") + fault + "</fault></methodResponse>";
        KXRMethodResponse r;
        auto e = CaughtException([&] { r.Deserialize(text.c_str()); });
        ASSERT_TRUE(e) << fault;
        EXPECT_EQ(e->code, xXMLParseFailed) << fault;
        // A rejected fault must not leave the response marked as one, or a caller that catches the
        // error would read a code that was never accepted.
        EXPECT_FALSE(r.IsFault());
    }
    KXRMethodResponse r;
    // A call document is well formed XML but has the wrong root for a response.
    auto wrongRoot = CaughtException([&] { r.Deserialize("<methodCall/>"); });
    ASSERT_TRUE(wrongRoot);
    EXPECT_EQ(wrongRoot->code, xXMLParseFailed);
}

KDException TwoLevels() {
    // The message holds quotes and angle brackets because it ends up in an XML attribute, where
    // they must be escaped to survive the round trip.
    KDException inner(xFileNotFound, "inner.cpp", 11, "Open", "xFileNotFound", static_cast<const KDException*>(nullptr),
                      "no \"file\" <here>");
    inner.AddStackTrace("pass.cpp", 12, "Pass");
    // Activity ID is set only here and the HTTP and server fields only on the outer level, with
    // times one second apart, so values that end up on the wrong level make the comparison fail.
    inner.activityID = 3;
    inner.time = 1700000000;
    // The inner exception is a local of this function and the tests read it through the result, so
    // they rely on the outer one keeping its own copy.
    KDException outer(xHTTPBadResult, "outer.cpp", 21, "Get", "xHTTPBadResult", &inner, "bad & worse");
    outer.httpStatus = 403;
    outer.serverCode = "AccessDenied";
    outer.serverMessage = "no";
    outer.serverTime = "2026-01-01";
    outer.time = 1700000001;
    outer.AddStackTrace("up.cpp", 22, "Up");
    return outer;
}

// Compares a single level; the caller goes down to the inner exception itself.
void ExpectSameLevel(const KDException& a, const KDException& b) {
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.activityID, b.activityID);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.httpStatus, b.httpStatus);
    EXPECT_EQ(a.serverCode, b.serverCode);
    EXPECT_EQ(a.serverMessage, b.serverMessage);
    EXPECT_EQ(a.serverTime, b.serverTime);
    const _KDStack *fa = &a.origin, *fb = &b.origin;
    // Walks both stacks in step, beginning with the origin frame stored in the exception itself,
    // so the order of the frames counts too.
    for (; fa && fb; fa = fa->next.get(), fb = fb->next.get()) {
        EXPECT_EQ(fa->file, fb->file);
        EXPECT_EQ(fa->line, fb->line);
        EXPECT_EQ(fa->function, fb->function);
    }
    // The loop stops at the end of the shorter stack. Both pointers must be null by then,
    // otherwise one side has extra frames.
    EXPECT_EQ(fa, nullptr);
    EXPECT_EQ(fb, nullptr);
}

TEST(ExceptionDocument, TwoLevelsRoundTrip) {
    KDException original = TwoLevels();
    CStr xml = KXRMethodResponse::ExceptionToXML(&original);
    std::string text = xml.GetString();
    // The first nestedException that opens directly with an exception is also the last one in the
    // text, so two levels give a single nested element.
    EXPECT_EQ(text.find("<nestedException><exception><params>"), text.rfind("<nestedException>"));
    EXPECT_NE(text.find("</exception></nestedException></exception>"), std::string::npos);
    // The closing tag is 12 characters long, so its last occurrence must end the text with nothing
    // after it.
    EXPECT_EQ(text.rfind("</exception>"), text.size() - 12);

    KXRException rebuilt(xml.GetString());
    ExpectSameLevel(rebuilt, original);
    ASSERT_TRUE(rebuilt.inner);
    ExpectSameLevel(*rebuilt.inner, *original.inner);
    // The chain must stop where the original did, without an additional empty level.
    EXPECT_FALSE(rebuilt.inner->inner);
}

TEST(ExceptionDocument, OneLevelGolden) {
    KDException e(xXMLParseFailed, "a.cpp", 5, "F", "xXMLParseFailed", static_cast<const KDException*>(nullptr), "m");
    // A fixed time keeps the golden text the same on every run.
    e.time = 100;
    // Fields that were never set are still written, with 0 or an empty value, whereas an exception
    // without an inner one gets no nestedException element at all. The time is typed long, the
    // other numbers int.
    EXPECT_EQ(std::string(KXRMethodResponse::ExceptionToXML(&e).GetString()),
              "<exception><params><param type=\"int\" name=\"code\" value=\"10\" />"
              "<param type=\"string\" name=\"codeString\" value=\"xXMLParseFailed\" />"
              "<param type=\"string\" name=\"errorDetails\" value=\"m\" />"
              "<param type=\"int\" name=\"exceptionActivityID\" value=\"0\" />"
              "<param type=\"long\" name=\"exceptionTime\" value=\"100\" />"
              "<param type=\"int\" name=\"resultCode\" value=\"0\" />"
              "<param type=\"string\" name=\"headers\" value=\"\" />"
              "<param type=\"string\" name=\"body\" value=\"\" />"
              "<param type=\"string\" name=\"serverCode\" value=\"\" />"
              "<param type=\"string\" name=\"serverMessage\" value=\"\" />"
              "<param type=\"string\" name=\"serverTime\" value=\"\" />"
              "</params><stackFrames><frame file=\"a.cpp\" line=\"5\" function=\"F\" /></stackFrames></exception>");
}

TEST(ExceptionDocument, HttpHeadersAndBodyAreMasked) {
    KDException e(xHTTPBadResult, "a.cpp", 1, "", "xHTTPBadResult", static_cast<const KDException*>(nullptr), "m");
    // Two headers carry credentials and one does not, so the test can tell masking of single
    // values from dropping the headers altogether.
    e.httpHeaders = "Authorization: AWS AKID:s3cr3tsig\r\nX-Auth-Token: tok3n\r\nContent-Type: text/xml";
    e.httpBody = "<Error><Signature>abcsig</Signature><password>pw1</password></Error>";
    KXRMethodResponse r;
    r.SetFault(&e);
    std::string text = r.GetText().GetString();
    for (const char* secret : {"s3cr3tsig", "tok3n", "abcsig", "pw1"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The harmless header must remain, since the headers are sent to help with diagnosis.
    EXPECT_NE(text.find("Content-Type"), std::string::npos);
    KXRMethodResponse back;
    back.Deserialize(r.GetText());
    KXRException rebuilt(back.GetFaultString());
    EXPECT_EQ(rebuilt.code, xHTTPBadResult);
    // The mask is part of the document, so the receiving side sees the marker in place of the
    // values.
    EXPECT_TRUE(rebuilt.httpHeaders.Contains("[redacted]"));
}

TEST(ExceptionDocument, MalformedDocumentsFailWithCode10) {
    KDException e(xFailed, "a.cpp", 1, "", "xFailed", static_cast<const KDException*>(nullptr), "m");
    std::string good = KXRMethodResponse::ExceptionToXML(&e).GetString();
    // Works on a copy and changes the first match only. The searched text must occur in the good
    // document; otherwise find gives npos and std::string::replace throws out_of_range.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Each of the first four starts from a valid document and breaks one point: the type of code,
    // the type of the time, the name of the frames element, and a nested exception without
    // content. The third renames both tags so that the XML stays well formed; the closing tag lies
    // behind the opening one, so the offset found in the good text is still right, and 13 is the
    // length of the opening tag.
    std::string cases[] = {
        replace("type=\"int\" name=\"code\"", "type=\"string\" name=\"code\""),
        replace("type=\"long\"", "type=\"int\""),
        replace("</stackFrames>", "</stackFramez>").replace(good.find("<stackFrames>"), 13, "<stackFramez>"),
        replace("</stackFrames>", "</stackFrames><nestedException></nestedException>"),
        "<exception></exception>",
        "<exception",
    };
    for (const std::string& text : cases) {
        auto caught = CaughtException([&] { KXRException x(text.c_str()); });
        ASSERT_TRUE(caught) << text;
        EXPECT_EQ(caught->code, xXMLParseFailed) << text;
    }
    // This construction is not wrapped in CaughtException: it must succeed and give code 0 with no
    // message, unlike the malformed texts above.
    KXRException empty("");
    EXPECT_EQ(static_cast<int>(empty.code), 0);
    EXPECT_TRUE(empty.message.IsEmpty());
}

}  // namespace
