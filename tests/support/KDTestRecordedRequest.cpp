#include "tests/support/KDTestRecordedRequest.h"

#include <strings.h>

#include "tests/support/KDTestCrypto.h"

namespace {

const std::pair<std::string, std::string>* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                                      std::string_view name) {
    // Sizes are compared first because strncasecmp looks only at the given length: "Content" would
    // otherwise match "Content-Type".
    for (const auto& h : headers)
        if (h.first.size() == name.size() && strncasecmp(h.first.c_str(), name.data(), name.size()) == 0) return &h;
    return nullptr;
}

}  // namespace

KDTestRecordedRequest KDTestRecordedRequest::FromJson(const KDTestJson& e) {
    KDTestRecordedRequest r;
    r.seq = e["seq"].AsInt();
    r.connection = e["connection"].AsInt();
    r.time = e["time"].AsDouble();
    r.method = e["method"].AsString();
    r.target = e["target"].AsString();
    r.path = e["path"].AsString();
    // Each name holds a list of values, flattened here into pairs: {"a": ["1", "2"]} becomes (a,
    // 1), (a, 2).
    for (const auto& [name, values] : e["query"].Members())
        for (const auto& v : values.Items()) r.query.emplace_back(name, v.AsString());
    for (const auto& h : e["headers"].Items()) r.headers.emplace_back(h[0].AsString(), h[1].AsString());
    r.body = KDTestCrypto::Base64Decode(e["body_base64"].AsString());
    r.bodySize = e["body_size"].AsInt();
    r.bodyMd5 = e["body_md5"].AsString();
    // A null flag counts as a complete body.
    r.bodyComplete = e["body_complete"].IsNull() || e["body_complete"].AsBool();
    if (e.Has("decoded_body_size")) {
        r.decodedBodySize = e["decoded_body_size"].AsInt();
        r.decodedBodyMd5 = e["decoded_body_md5"].AsString();
        r.decodedBody = KDTestCrypto::Base64Decode(e["decoded_body_base64"].AsString());
    }
    r.status = static_cast<int>(e["status"].AsInt());
    r.responseBytes = e["response_bytes"].AsInt();
    r.responseMd5 = e["response_md5"].AsString();
    r.outcome = e["outcome"].AsString();
    // Index 0 is a real rule, so null has to map to -1.
    r.rule = e["rule"].IsNull() ? -1 : static_cast<int>(e["rule"].AsInt());
    if (e.Has("tunnel")) {
        r.tunnelUp = e["tunnel"]["up"].AsInt();
        r.tunnelDown = e["tunnel"]["down"].AsInt();
    }
    r.raw = e;
    return r;
}

std::string KDTestRecordedRequest::Header(std::string_view name) const {
    const auto* h = FindHeader(headers, name);
    // An absent header and an empty one both give ""; HasHeader tells them apart.
    return h ? h->second : "";
}

bool KDTestRecordedRequest::HasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }

std::string KDTestRecordedRequest::Query(std::string_view name) const {
    for (const auto& q : query)
        if (q.first == name) return q.second;
    return "";
}
