// Interop with a plain XML-RPC implementation (Python's xmlrpc.client): what
// this layer writes parses there, and calls written there are handled here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/KDTestEnv.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/xmlrpc/XmlRpcTestSupport.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRException.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRValueArray.h"

namespace {

// Loads the response in the file and prints its params as JSON, or the fault.
const char* kLoadResponse = R"(
import json, sys, xmlrpc.client
text = open(sys.argv[1], encoding='utf-8').read()
try:
    params, method = xmlrpc.client.loads(text)
    print(json.dumps({'params': list(params)}, sort_keys=True))
except xmlrpc.client.Fault as f:
    print(json.dumps({'faultCode': f.faultCode, 'faultString': f.faultString}, sort_keys=True))
)";

// Writes a call with Python's own writer, then names its params in order.
const char* kWriteCall = R"(
import sys, xmlrpc.client
method, names, values = sys.argv[1], sys.argv[2].split(','), eval(sys.argv[3])
text = xmlrpc.client.dumps(tuple(values), methodname=method)
for name in names:
    text = text.replace('<param>', '<param name="%s">' % name, 1)
sys.stdout.write(text)
)";

// Gives each test its own temporary folder, through which documents reach the Python process as a
// file. Calls travel the other way on Python's standard output.
class Interop : public testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char pattern[] = "/tmp/kd-xmlrpc-interop-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The file has to go first, since rmdir only removes an empty folder. For a test that
        // wrote no document the unlink fails without consequence.
        unlink((dir_ + "/doc.xml").c_str());
        rmdir(dir_.c_str());
    }

    // The JSON line Python prints for the document.
    std::string LoadInPython(const CStr& document) {
        std::string path = dir_ + "/doc.xml";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Python opens the file.
        std::ofstream(path, std::ios::binary) << document.GetString();
        auto r = KDTestProcess::Run({KDTestEnv::Python(), "-c", kLoadResponse, path});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // Python's print ends the line, so expected texts end with a newline.
        return r.output;
    }

    // Names are joined by commas, and values is a Python expression for a list in the same order.
    // Each name replaces the first param tag that has none yet: "text,count,on" with "['a<b & c',
    // 42, True]" names the string text, the number count and the flag on.
    std::string CallFromPython(const std::string& method, const std::string& names, const std::string& values) {
        auto r = KDTestProcess::Run({KDTestEnv::Python(), "-c", kWriteCall, method, names, values});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }

    std::string dir_;  // scratch folder of this test
};

TEST_F(Interop, ResponsesParseInPython) {
    KXRMethodResponse r;
    r.StartParams();
    r.AddParam("n", 7);
    r.AddParam("s", "a<b & \"c\" >");
    // 5000000000 does not fit in a 32-bit int, so it travels as a string with the prefix _i8:, and
    // a plain client sees exactly that string.
    r.AddParam("big", int64_t{5000000000});
    r.AddParam("flag", true);
    KXRStruct s;
    // Inserted as b, then a, but the script sorts keys, so the expected JSON lists a first and
    // says nothing about the order in the document.
    s.Insert("b", 1);
    s.Insert("a", "x");
    r.AddParam("st", &s);
    KXRValue list(new KXRValueArray);
    list.GetArray()->Append(new KXRValue(1));
    list.GetArray()->Append(new KXRValue("two"));
    r.AddParam("list", &list);
    r.AddParam("d", 1.5);
    r.EndParams();
    EXPECT_EQ(LoadInPython(r.GetText()),
              "{\"params\": [7, \"a<b & \\\"c\\\" >\", \"_i8:5000000000\", true, {\"a\": \"x\", \"b\": 1}, "
              "[1, \"two\"], 1.5]}\n");
}

TEST_F(Interop, EmptyGetEventsAnswerParsesInPython) {
    KXRMethodResponse r;
    r.StartParams();
    // A param with empty raw content must arrive as one empty string; it must neither vanish from
    // the list nor make the document unreadable.
    r.AddParamRaw("events", "");
    r.EndParams();
    EXPECT_EQ(LoadInPython(r.GetText()), "{\"params\": [\"\"]}\n");
}

TEST_F(Interop, FaultsParseInPythonAndTheirDocumentComesBack) {
    KDException inner(xFileNotFound, "in.cpp", 3, "", "xFileNotFound", static_cast<const KDException*>(nullptr),
                      "gone");
    // The message contains markup characters on purpose: it is escaped once inside the exception
    // document and again when that document becomes the fault string.
    KDException outer(xFailed, "out.cpp", 9, "", "xFailed", &inner, "a <b> & c");
    KXRMethodResponse r;
    r.SetFault(&outer);
    r.EndParams();
    std::string json = LoadInPython(r.GetText());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The fault code is that of the outer exception, and the fault string is the exception
    // document itself.
    ASSERT_EQ(json.rfind("{\"faultCode\": 1, \"faultString\": \"<exception><params>", 0), 0u) << json;

    KXRMethodResponse back;
    back.Deserialize(r.GetText());
    ASSERT_TRUE(back.IsFault());
    // Parsing the fault string as an exception document restores the whole chain, so a client can
    // see the inner cause and where it was thrown.
    KXRException rebuilt(back.GetFaultString());
    EXPECT_EQ(rebuilt.code, xFailed);
    EXPECT_EQ(rebuilt.message, "a <b> & c");
    ASSERT_TRUE(rebuilt.inner);
    EXPECT_EQ(rebuilt.inner->code, xFileNotFound);
    EXPECT_EQ(rebuilt.inner->origin.file, "in.cpp");
}

// Keeps what the last call carried. A field changes only when its param is present, so values from
// an earlier call stay in place otherwise.
class Recorder : public KXRCallable {
public:
    void HandleMethodCall(KXRDispatcher*, KXRMethodCall* call, KXRMethodResponse* response) override {
        method = call->GetMethodName().GetString();
        if (call->ContainsParam("text")) text = call->GetStringParam("text").GetString();
        if (call->ContainsParam("count")) count = call->GetIntParam("count");
        if (call->ContainsParam("on")) on = call->GetBoolParam("on");
        response->AddParam("ok", true);
    }
    std::string method, text;
    int count = 0;
    bool on = false;
};

TEST_F(Interop, CallsWrittenByPythonWithNamedParamsAreHandled) {
    KXRDispatcher dispatcher(KDFakeClock::AdvancingFrom(1000000000));
    Recorder service, object;
    // The object lives on the stack and is registered without Owned, so the dispatcher must not
    // delete it.
    int handle = dispatcher.RegisterCallable(&object);

    std::string call = CallFromPython("Echo", "text,count,on", "['a<b & c', 42, True]");
    dispatcher.HandleRequest(&service, call.c_str());
    EXPECT_EQ(service.method, "Echo");
    EXPECT_EQ(service.text, "a<b & c");
    EXPECT_EQ(service.count, 42);
    EXPECT_TRUE(service.on);

    // The handle goes through Python as an ordinary integer. It is a signed 32-bit value, negative
    // at this clock time, and so stays within the range Python's writer accepts.
    std::string routed = CallFromPython("obj.Run", "objectHandle,count", "[" + std::to_string(handle) + ", 5]");
    std::string answer = dispatcher.HandleRequest(&service, routed.c_str()).GetString();
    // The call was sent with the service as default callable, yet the handle param must take it to
    // the registered object.
    EXPECT_EQ(object.method, "obj.Run");
    EXPECT_EQ(object.count, 5);
    EXPECT_EQ(LoadInPython(CStr(answer.c_str())), "{\"params\": [true]}\n");

    // Splitting the empty name list gives one empty name, but the text has no param tag to
    // replace, so nothing changes. Python still writes an empty params element, which the
    // dispatcher requires.
    std::string noParams = CallFromPython("Ping", "", "[]");
    EXPECT_NE(dispatcher.HandleRequest(&service, noParams.c_str()).Find("<boolean>1</boolean>"), -1);
}

}  // namespace
