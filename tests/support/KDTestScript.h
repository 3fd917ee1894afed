#pragma once
// Builders of stand-in scripts (the JSON rules and answers of
// tests/peers/kdpeer/script.py), so tests write rules as calls:
//
//   peer.Script("[" + KDTestScript::Rule("GET", "/b/x", {KDTestScript::Answer(404)}) + "]");
//
// Every text is quoted as JSON; extra is further members of the object
// ("\"times\": 2"), written as they are.

#include <string>
#include <utility>
#include <vector>

namespace KDTestScript {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A rule answering method and path (exact) with the answers in turn.
std::string Rule(const std::string& method, const std::string& path, const std::vector<std::string>& answers);
// A rule answering every request whose path begins with pathPrefix.
std::string RuleUnder(const std::string& pathPrefix, const std::vector<std::string>& answers);
// One answer: status, body, header pairs (none: the stand-in's own) and extra members.
std::string Answer(int status, const std::string& body = {}, const HeaderList& headers = {},
                   const std::string& extra = {});
// One answer whose body is sent from base64 (any bytes).
std::string BinaryAnswer(int status, const std::string& body, const std::string& extra = {});

}  // namespace KDTestScript
