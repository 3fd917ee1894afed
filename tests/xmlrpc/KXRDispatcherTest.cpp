// The dispatcher: routing by object handle, handle arithmetic on a set clock,
// slot reuse, delete methods, incremental reads and hostile requests.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/xmlrpc/XmlRpcTestSupport.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace {

// Drives a real dispatcher through XML text and checks both the answers and the lifetime of the
// objects behind the handles. A request built by Call and HandleParam goes to HandleRequest
// together with a default callable; a request without an objectHandle param lands there, and one
// with a handle goes to the registered object or fails. Objects created through the service are
// counted in this shared counter, so tests take its value first and compare afterwards. Time comes
// from a fake clock that the tests move by hand, because handles, slot reuse and eviction order
// depend on it.
std::atomic<int> liveObjects{0};

// A callable made by "obj.Create": answers "obj.Echo" and deletes itself on "obj.Delete".
class Obj : public KXRCallable {
public:
    Obj() { ++liveObjects; }
    ~Obj() override { --liveObjects; }
    void HandleMethodCall(KXRDispatcher* d, KXRMethodCall* call, KXRMethodResponse* response) override {
        ++calls;
        if (call->GetMethodName() == "obj.Delete") {
            // The object is taken out of the registry first, so no later request can find it, and
            // is then queued instead of deleted because its own method is still running. The
            // dispatcher deletes what is queued once the response is complete.
            d->UnregisterCallable(this, false);
            d->pendingDeletions.Append(this);
            response->AddParam("deleted", true);
            return;
        }
        response->AddParam("echo", call->GetMethodName().GetString());
    }
    int calls = 0;
};

// The default callable: "Ping", "obj.Create", "Echo" of a string param, "Count" of params.
class Service : public KXRCallable {
public:
    void HandleMethodCall(KXRDispatcher* d, KXRMethodCall* call, KXRMethodResponse* response) override {
        ++calls;
        const CStr& m = call->GetMethodName();
        if (m == "obj.Create") {
            // Owned passes the lifetime of the new object to the dispatcher; the client only ever
            // gets the integer handle.
            response->AddParam("objectHandle", d->RegisterCallable(new Obj, KXRDispatcher::Owned));
        } else if (m == "Echo") {
            response->AddParam("length", static_cast<int>(call->GetStringParam("text").GetLength()));
        } else if (m == "Sum") {
            int n = call->GetIntParam("n"), sum = 0;
            // The params are looked up by the names p0, p1 and so on up to n-1, so a request with
            // many params tests lookup by name and not just parsing.
            for (int i = 0; i < n; ++i) sum += call->GetIntParam(("p" + std::to_string(i)).c_str());
            response->AddParam("sum", sum);
        } else if (m == "Fail") {
            KD_THROW_MSG(xNotImplemented, "no");
        } else {
            response->AddParam("method", m.GetString());
        }
    }
    // Atomic because the threaded test sends requests to this one service from four threads at
    // once. An Obj is only called by the thread that created it, so its counter is a plain int.
    std::atomic<int> calls{0};
};

class Plain : public KXRCallable {
public:
    void HandleMethodCall(KXRDispatcher*, KXRMethodCall*, KXRMethodResponse* r) override { r->AddParam("plain", 1); }
};

// The params text is pasted in as raw XML, so callers must escape it themselves. The params
// element is written even when it is empty, since a request without one is rejected.
std::string Call(const char* method, const std::string& params = "") {
    return std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method + "</methodName><params>" + params +
           "</params></methodCall>";
}

// The handle is written as a signed decimal number. At the fixture's start time handles are
// negative, so the text begins with a minus sign.
std::string HandleParam(int handle) {
    return "<param name=\"objectHandle\"><value><int>" + std::to_string(handle) + "</int></value></param>";
}

struct DispatcherFixture : testing::Test {
    // Declared before the dispatcher because members are initialised in order and the dispatcher
    // is constructed from this clock.
    std::shared_ptr<KDFakeClock> clock = KDFakeClock::AdvancingFrom(1000000000);
    KXRDispatcher dispatcher{clock};
    Service service;

    std::string Handle(const std::string& text) { return dispatcher.HandleRequest(&service, text.c_str()).GetString(); }
    // Gives the exception that the request threw, or an empty optional when it succeeded, so a
    // test can assert either outcome.
    std::optional<KDException> Fails(const std::string& text) {
        return CaughtException([&] { dispatcher.HandleRequest(&service, text.c_str()); });
    }
    // Goes through the full request path: the response text is parsed again to get the handle,
    // just as a client would do it.
    int Create() {
        KXRMethodResponse r;
        r.Deserialize(Handle(Call("obj.Create")).c_str());
        return r.GetIntParam("objectHandle");
    }
};

TEST_F(DispatcherFixture, HandlesCarrySlotAndRegistrationTime) {
    Plain a, b;
    int first = dispatcher.RegisterCallableAtPosition(&a, 3);
    // A handle is the time in seconds shifted left by 8 bits, cut to 32 bits, with the slot in the
    // low byte. 1000000000 is 0x3B9ACA00; shifted and cut it gives 0x9ACA0000, and slot 3 makes it
    // 0x9ACA0003, which is -1698037757 as a signed int.
    EXPECT_EQ(first, -1698037757);
    EXPECT_EQ(static_cast<uint32_t>(first), 0x9ACA0003u);
    EXPECT_EQ(dispatcher.GetCallableByHandle(first), &a);
    clock->AdvanceMs(1000);
    int second = dispatcher.RegisterCallableAtPosition(&b, 3);
    // One second later the time part has grown by one, which shows in the second lowest byte,
    // while the low byte still says slot 3. That difference is what tells the replaced callable's
    // handle from the new one.
    EXPECT_EQ(static_cast<uint32_t>(second), 0x9ACA0103u);
    EXPECT_EQ(dispatcher.GetCallableByHandle(first), nullptr);
    // A stale handle must fail and not fall back to the default callable, or a call meant for a
    // dead object would silently run on the service.
    auto stale = Fails(Call("x", HandleParam(first)));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->code, xBadObjectHandle);
    EXPECT_STREQ(stale->message.GetString(), "Unable to find target object methodCall (x)");
    EXPECT_NE(Handle(Call("x", HandleParam(second))).find("plain"), std::string::npos);
}

TEST_F(DispatcherFixture, LowByteFFNeverNamesACallable) {
    Plain a;
    dispatcher.RegisterCallable(&a);
    // Slots run from 0 to 254, so a low byte of 0xFF matches none of them, whatever the upper bits
    // hold. The last value even carries the current time of the clock.
    for (int handle : {255, 0x1FF, -1, static_cast<int>(0x9ACA00FFu)})
        EXPECT_EQ(dispatcher.GetCallableByHandle(handle), nullptr) << handle;
    // Registering null gives -1, whose low byte is 0xFF, so the result can never resolve to a
    // callable.
    EXPECT_EQ(dispatcher.RegisterCallable(nullptr), -1);
}

TEST_F(DispatcherFixture, FullRegistryReusesTheLeastRecentlyUsedUnpinnedSlot) {
    // Two more objects than slots: the first 255 fill the registry and the last two, at index 255
    // and 256, each force a reuse.
    std::vector<Plain> objects(KXRDispatcher::SlotCount + 2);
    std::vector<int> handles;
    handles.push_back(dispatcher.RegisterCallable(&objects[0], KXRDispatcher::Pinned));
    for (int i = 1; i < KXRDispatcher::SlotCount; ++i) {
        // One second between registrations gives each slot its own age; with equal times the least
        // recently used one would not be defined.
        clock->AdvanceMs(1000);
        handles.push_back(dispatcher.RegisterCallable(&objects[i]));
        EXPECT_EQ(handles.back() & 0xFF, i);
    }
    clock->AdvanceMs(1000);
    EXPECT_EQ(dispatcher.GetCallableByHandle(handles[1]), &objects[1]);  // slot 1 becomes the newest
    clock->AdvanceMs(1000);
    int reused = dispatcher.RegisterCallable(&objects[255]);
    // Slot 0 is older but pinned, and the lookup above made slot 1 the newest, so slot 2 is the
    // oldest one that may be taken.
    EXPECT_EQ(reused & 0xFF, 2) << "slot 0 is pinned, slot 1 was looked up";
    EXPECT_EQ(dispatcher.GetCallableByHandle(handles[2]), nullptr);
    EXPECT_EQ(dispatcher.GetCallableByHandle(handles[0]), &objects[0]);
    clock->AdvanceMs(1000);
    // Slot 2 has just been refilled and is now recent, so the next victim is slot 3.
    EXPECT_EQ(dispatcher.RegisterCallable(&objects[256]) & 0xFF, 3);
}

TEST_F(DispatcherFixture, AnOwnedCallableLosingItsSlotIsDeletedAfterTheNextResponse) {
    int before = liveObjects;
    int owned = Create();
    EXPECT_EQ(liveObjects, before + 1);
    std::vector<Plain> others(KXRDispatcher::SlotCount);
    // With the owned object in one slot, 254 further registrations fill the registry exactly,
    // without evicting anything yet.
    for (int i = 0; i < KXRDispatcher::SlotCount - 1; ++i) {
        clock->AdvanceMs(1000);
        dispatcher.RegisterCallable(&others[i]);
    }
    clock->AdvanceMs(1000);
    dispatcher.RegisterCallable(&others.back());  // evicts the owned one, the oldest
    EXPECT_EQ(dispatcher.GetCallableByHandle(owned), nullptr);
    // Any request will do here: the evicted object is only queued, and finishing a response is
    // what empties the queue.
    Handle(Call("Ping"));
    EXPECT_EQ(liveObjects, before);
}

TEST_F(DispatcherFixture, RoutesByObjectHandleAndDeleteLeavesACompleteResponse) {
    int before = liveObjects;
    int handle = Create();
    std::string echo = Handle(Call("obj.Echo", HandleParam(handle)));
    EXPECT_NE(echo.find("<string>obj.Echo</string>"), std::string::npos);
    std::string deleted = Handle(Call("obj.Delete", HandleParam(handle)));
    // The whole text is compared because the object that wrote it is gone by the time
    // HandleRequest returns; the response must not depend on it.
    EXPECT_EQ(deleted,
              "<?xml version=\"1.0\"?><methodResponse><params><param name=\"deleted\"><value><boolean>1</boolean>"
              "</value></param></params></methodResponse>");
    EXPECT_EQ(liveObjects, before);
    auto gone = Fails(Call("obj.Echo", HandleParam(handle)));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->code, xBadObjectHandle);
}

// The clock stands still: the freed slot would give the same handle again.
TEST_F(DispatcherFixture, ASlotFreedThisSecondIsNotHandedOutAgainWhileAnotherIsFree) {
    int first = Create();
    Handle(Call("obj.Delete", HandleParam(first)));
    int second = Create();
    // A handle holds nothing but the slot and the second. Taking the same slot again within the
    // same second would repeat the number, and the stale call below would reach the new object.
    EXPECT_NE(second, first);
    auto stale = Fails(Call("obj.Echo", HandleParam(first)));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->code, xBadObjectHandle);
    clock->AdvanceMs(1000);
    Handle(Call("obj.Delete", HandleParam(second)));
    EXPECT_EQ(Create() & 0xFF, first & 0xFF) << "a later second makes the slot usable again";
}

TEST_F(DispatcherFixture, DestructionDeletesOwnedCallables) {
    int before = liveObjects;
    {
        KXRDispatcher local(clock);
        local.RegisterCallable(new Obj, KXRDispatcher::Owned);
        // Covers the second way an object can still be alive at destruction: queued for deletion,
        // with no later request to empty the queue.
        local.pendingDeletions.Append(new Obj);
        EXPECT_EQ(liveObjects, before + 2);
    }
    EXPECT_EQ(liveObjects, before);
}

TEST_F(DispatcherFixture, MalformedRequestsFailWithCode10AndRunNothing) {
    struct Case {
        std::string text;
        const char* message;  // null: any
    } cases[] = {
        {"<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName></methodCall>", ""},
        {"<methodCall><params></params></methodCall>", ""},
        {"<call><methodName>Ping</methodName><params></params></call>", ""},
        {"<methodCall><methodName>Ping</methodName><params></params>", nullptr},
        {"this is not XML", nullptr},
        {"", nullptr},
        {Call("Ping", "<param name=\"objectHandle\"></param>"), "Value child not found in param"},
    };
    for (const Case& c : cases) {
        auto e = Fails(c.text);
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e->code, xXMLParseFailed) << c.text;
        if (c.message) {
            EXPECT_STREQ(e->message.GetString(), c.message) << c.text;
        }
    }
    // The service must not run even for requests whose method name could be read before the defect
    // was found.
    EXPECT_EQ(service.calls, 0);
}

TEST_F(DispatcherFixture, TargetFailuresPassToTheCaller) {
    // An exception thrown by the target leaves HandleRequest with its own code; it is not turned
    // into a parse failure or a fault response here.
    auto e = Fails(Call("Fail"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xNotImplemented);
}

// The state of one incremental read: the request text, the position reached and the largest piece
// to hand out. A size of 0 would never advance, so tests use at least 1.
struct Pieces {
    std::string text;
    size_t at = 0;
    size_t size = 1;
};

// Reader callback for HandleRequest: true with a length means more data was delivered, false with
// length 0 means the end of the text.
bool ReadPiece(char* buffer, int* length, int maxLength, void* context) {
    auto* p = static_cast<Pieces*>(context);
    if (p->at >= p->text.size()) {
        *length = 0;
        return false;
    }
    // Takes the smallest of the wanted piece size, the rest of the text and the room in the
    // buffer, so neither the text nor the buffer is overrun.
    size_t n = std::min({p->size, p->text.size() - p->at, static_cast<size_t>(maxLength)});
    memcpy(buffer, p->text.data() + p->at, n);
    p->at += n;
    *length = static_cast<int>(n);
    return true;
}

TEST_F(DispatcherFixture, IncrementalReadsGiveTheSameResponseAsOnePiece) {
    std::string request = Call(
        "Echo", "<param name=\"text\"><value><string>" + std::string(10000, 'x') + "&amp;</string></value></param>");
    std::string whole = Handle(request);
    // Size 1 splits every tag and the entity across reads, 7 splits them at shifting places, and
    // 100000 is more than the whole request, so the buffer size alone decides the pieces.
    for (size_t size : {size_t{1}, size_t{7}, size_t{4095}, size_t{100000}}) {
        Pieces pieces{request, 0, size};
        EXPECT_EQ(std::string(dispatcher.HandleRequest(&service, ReadPiece, &pieces).GetString()), whole) << size;
    }
    // The text stops inside a closing tag, so the error only shows once the reader reports the
    // end.
    Pieces broken{"<methodCall><methodName>x</methodName><params></par", 0, 4095};
    auto e = CaughtException([&] { dispatcher.HandleRequest(&service, ReadPiece, &broken); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
    EXPECT_TRUE(CStr(e->message).StartsWith("Parse Error: "));
    Pieces garbage{"<<<>>>", 0, 4095};
    e = CaughtException([&] { dispatcher.HandleRequest(&service, ReadPiece, &garbage); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
}

TEST_F(DispatcherFixture, RequestsAboveTheSizeLimitFail) {
    // The limit must hold on both paths, the complete text and the incremental read. The request
    // carries 2000 characters of text alone, twice the limit.
    dispatcher.SetMaxRequestSize(1000);
    std::string big =
        Call("Echo", "<param name=\"text\"><value><string>" + std::string(2000, 'y') + "</string></value></param>");
    auto e = Fails(big);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
    Pieces pieces{big, 0, 4095};
    e = CaughtException([&] { dispatcher.HandleRequest(&service, ReadPiece, &pieces); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
    EXPECT_EQ(service.calls, 0);
}

TEST_F(DispatcherFixture, LargeStringsAndManyParams) {
    // 60 shifted left by 20 is 60 * 1048576 = 62914560 characters, the length the service must
    // report. The fixture leaves the size limit at its default, which has to admit this.
    std::string text(60u << 20, 'z');
    std::string answer =
        Handle(Call("Echo", "<param name=\"text\"><value><string>" + text + "</string></value></param>"));
    EXPECT_NE(answer.find("<int>62914560</int>"), std::string::npos);

    const int n = 3000;
    std::string params = "<param name=\"n\"><value><int>" + std::to_string(n) + "</int></value></param>";
    for (int i = 0; i < n; ++i)
        params += "<param name=\"p" + std::to_string(i) + "\"><value><int>1</int></value></param>";
    // Each of the 3000 params is 1, so the sum equals n only if every name was found with its own
    // value.
    EXPECT_NE(Handle(Call("Sum", params)).find("<int>3000</int>"), std::string::npos);
}

// Requests from several threads: creations, calls and deletes interleave; every
// object is deleted exactly once and no handle outlives its object.
TEST_F(DispatcherFixture, ConcurrentRequestsNeverCallAFreedCallable) {
    int before = liveObjects;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                int handle = Create();
                Handle(Call("obj.Echo", HandleParam(handle)));
                Handle(Call("obj.Delete", HandleParam(handle)));
                // With the clock at rest this relies on freed slots not being handed out again in
                // the same second. The threads create 4 * 50 = 200 objects, fewer than the 255
                // slots, so no handle number needs to repeat and a deleted one must fail.
                if (!Fails(Call("obj.Echo", HandleParam(handle)))) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(liveObjects, before);
}

}  // namespace
