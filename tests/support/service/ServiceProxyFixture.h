#pragma once
// A real KDService for the tests of the service-level methods: its gateway
// link is scripted (or a local endpoint the test hands in), its manager comes
// from the test's factory, the online check runs on a scripted host and the
// system folders live in a temporary directory. Calls go through the
// service's dispatcher exactly as the gateway delivers them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KXMLEscape.h"
#include "network/KelvorOnlineCheck.h"
#include "service/KDService.h"
#include "service/KDServiceProxy.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "xmlrpc/KXRDispatcher.h"
#include "xmlrpc/KXRMethodResponse.h"

// One named parameter: its name and the XML inside "<value>".
struct RpcParam {
    std::string name;
    std::string value;
};

inline RpcParam IntArg(const std::string& name, int value) {
    return {name, "<int>" + std::to_string(value) + "</int>"};
}
inline RpcParam StringArg(const std::string& name, const std::string& value) {
    return {name, std::string("<string>") + XMLEncode(value.c_str()).GetString() + "</string>"};
}
inline RpcParam Int64Arg(const std::string& name, int64_t value) {
    return {name, "<string>_i8:" + std::to_string(value) + "</string>"};
}

inline std::string CallText(const std::string& method, const std::vector<RpcParam>& params = {}) {
    std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
    for (const RpcParam& p : params) text += "<param name=\"" + p.name + "\"><value>" + p.value + "</value></param>";
    return text + "</params></methodCall>";
}

inline std::vector<RpcParam> HelloArgs(int minor = KDServiceProxy::MinorVersion) {
    return {StringArg("name", KDServiceProxy::ProductName), IntArg("major", KDServiceProxy::MajorVersion),
            IntArg("minor", minor)};
}

// The outcome of one call: the failure's code and message (0 and empty on
// success) or the parsed response.
struct RpcAnswer {
    int code = 0;
    std::string message;
    std::shared_ptr<KXRMethodResponse> response;
    std::string text;  // the response document

    // The raw value of a parameter added with AddParamRaw ("events").
    std::string Raw(const std::string& name) const {
        const std::string open = "<param name=\"" + name + "\"><value>";
        const size_t start = text.find(open);
        if (start == std::string::npos) return {};
        const size_t from = start + open.size();
        return text.substr(from, text.find("</value></param>", from) - from);
    }

    bool Has(const char* name) const { return response && response->ContainsParam(name); }
    int Int(const char* name) const { return response->GetIntParam(name); }
    std::string String(const char* name) const { return response->GetStringParam(name).GetString(); }
};

class ServiceProxyFixture : public ::testing::Test {
protected:
    using LinkFactory = std::function<std::unique_ptr<KDServiceGatewayLink>(KDService&)>;

    ServiceProxyFixture()
        : hostScript_(std::make_shared<HostScript>(*clock_)), online_(hostScript_->MakeHost(hostScript_), clock_) {}
    ~ServiceProxyFixture() override {
        service_.reset();
        online_.StopRecheckThread();
    }

    // The service with the manager of factory (the scripted one when null) and
    // the link of linkFactory (the scripted gateway when null).
    void Start(KelvorDiskManagerFactory factory = nullptr, LinkFactory linkFactory = nullptr) {
        KDServiceSeams seams;
        seams.clock = clock_;
        seams.managerFactory = factory ? std::move(factory) : ScriptedManager::Factory(script_);
        seams.gatewayFactory = linkFactory ? std::move(linkFactory) : LinkFactory([this](KDService&) {
            return std::make_unique<ScriptedGateway>(gateway_, clock_);
        });
        seams.onlineCheck = &online_;
        seams.instanceProbe = [](int) { return false; };
        service_ = std::make_unique<KDService>(1, nullptr, 20000, std::move(seams));
        Proxy()->SetOnlineCheck(&online_);
    }

    KDServiceProxy* Proxy() { return service_->GetProxy(); }
    KXRDispatcher* Dispatcher() { return service_->GetDispatcher(); }

    RpcAnswer Call(const std::string& method, const std::vector<RpcParam>& params = {}) {
        return Send(CallText(method, params));
    }
    RpcAnswer Send(const std::string& text) {
        RpcAnswer answer;
        try {
            const CStr document = Dispatcher()->HandleRequest(Proxy(), text.c_str());
            answer.text = document.GetString();
            answer.response = std::make_shared<KXRMethodResponse>();
            answer.response->Deserialize(document);
        } catch (const KDException& e) {
            answer.code = e.code;
            answer.message = e.message.GetString();
        }
        return answer;
    }
    void Hello() { ASSERT_EQ(Call("Hello", HelloArgs()).code, 0); }

    TempSystemFolders folders_;
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    std::shared_ptr<ManagerScript> script_ = std::make_shared<ManagerScript>();
    std::shared_ptr<GatewayScript> gateway_ = std::make_shared<GatewayScript>();
    std::shared_ptr<HostScript> hostScript_;
    KelvorOnlineCheck online_;
    std::unique_ptr<KDService> service_;
};
