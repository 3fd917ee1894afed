/*
 * Builds script JSON by joining strings: Answer and BinaryAnswer each make one object, and Rule
 * and RuleUnder place such objects in a "responses" array. Plain texts are quoted through Q, but
 * answers and extra go in unchanged and must already be valid JSON.
 */
#include "tests/support/KDTestScript.h"

#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestJson.h"

namespace KDTestScript {

namespace {

std::string Q(const std::string& s) { return KDTestJson::Quote(s); }

std::string Answers(const std::vector<std::string>& answers) {
    std::string out = "\"responses\": [";
    // The separator precedes every answer but the first, so A and B give [A, B] and an empty list
    // gives [].
    for (size_t i = 0; i < answers.size(); ++i) out += (i ? ", " : "") + answers[i];
    return out + "]";
}

// Expects out without its closing brace, which is added here; extra must not start with a comma.
std::string WithExtra(std::string out, const std::string& extra) {
    if (!extra.empty()) out += ", " + extra;
    return out + "}";
}

}  // namespace

std::string Rule(const std::string& method, const std::string& path, const std::vector<std::string>& answers) {
    return "{\"method\": " + Q(method) + ", \"path\": " + Q(path) + ", " + Answers(answers) + "}";
}

std::string RuleUnder(const std::string& pathPrefix, const std::vector<std::string>& answers) {
    return "{\"path_prefix\": " + Q(pathPrefix) + ", " + Answers(answers) + "}";
}

std::string Answer(int status, const std::string& body, const HeaderList& headers, const std::string& extra) {
    std::string out = "{\"status\": " + std::to_string(status) + ", \"body\": " + Q(body);
    // Without pairs the "headers" member is left out altogether, not written as an empty list.
    if (!headers.empty()) {
        out += ", \"headers\": [";
        for (size_t i = 0; i < headers.size(); ++i)
            out += (i ? ", [" : "[") + Q(headers[i].first) + ", " + Q(headers[i].second) + "]";
        out += "]";
    }
    return WithExtra(out, extra);
}

std::string BinaryAnswer(int status, const std::string& body, const std::string& extra) {
    return WithExtra("{\"status\": " + std::to_string(status) + ", \"body_base64\": " + Q(KDTestCrypto::Base64(body)),
                     extra);
}

}  // namespace KDTestScript
