// Which failures of a storage request mean that the store never answered, as
// the HTTP client and the storage requests raise them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "network/HTTPOptions.h"
#include "network/KelvorHTTPResult.h"
#include "network/StorageFailure.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Raises failures the way a storage request meets them and checks which count as the store never
// having answered. Each case runs a callable that throws, either for a curl code or for an HTTP
// status; the test catches the exception, asks for its verdict, then wraps it in a second
// exception and asks again. Statuses 502, 503 and 504 count as unanswered, while 400, 403, 404 and
// 500 are answers.
struct UnansweredCase {
    const char* name;
    std::function<void()> raise;
    bool unanswered;
};

void CurlFailure(CURLcode code) { ThrowCurlError(code, "", "store.example"); }

// The body is the same for each status, so the status alone makes the difference between the rows.
void StoreAnswer(int status) {
    KelvorHTTPResult result;
    result.status = status;
    result.body = "<Error><Code>Anything</Code></Error>";
    KD_THROW_BAD_RESULT("Object write failed", result);
}

TEST(UnansweredFailure, OnlyFailuresWithoutAnAnswerOfTheStore) {
    const UnansweredCase cases[] = {
        {"refused", [] { CurlFailure(CURLE_COULDNT_CONNECT); }, true},
        {"reset while receiving", [] { CurlFailure(CURLE_RECV_ERROR); }, true},
        {"reset while sending", [] { CurlFailure(CURLE_SEND_ERROR); }, true},
        {"closed without an answer", [] { CurlFailure(CURLE_GOT_NOTHING); }, true},
        {"time-out", [] { CurlFailure(CURLE_OPERATION_TIMEDOUT); }, true},
        {"TLS handshake", [] { CurlFailure(CURLE_SSL_CONNECT_ERROR); }, true},
        {"TLS certificate", [] { CurlFailure(CURLE_PEER_FAILED_VERIFICATION); }, true},
        {"name look-up", [] { CurlFailure(CURLE_COULDNT_RESOLVE_HOST); }, true},
        {"502", [] { StoreAnswer(502); }, true},
        {"503", [] { StoreAnswer(503); }, true},
        {"504", [] { StoreAnswer(504); }, true},
        {"403", [] { StoreAnswer(403); }, false},
        {"404", [] { StoreAnswer(404); }, false},
        {"500", [] { StoreAnswer(500); }, false},
        {"400", [] { StoreAnswer(400); }, false},
        {"answer without a status line", [] { CurlFailure(CURLE_WEIRD_SERVER_REPLY); }, false},
    };
    for (const UnansweredCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<KDException> thrown = CaughtException(c.raise);
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->IsUnansweredException(), c.unanswered);
        // Wrapped on its way up by the disk that made the request.
        const KDException wrapped(xFileWriteFailed, __FILE__, __LINE__, "", "xFileWriteFailed", &*thrown);
        // The outer code speaks only of a failed file write, so the verdict has to come from the
        // inner exception passed as the last argument.
        EXPECT_EQ(wrapped.IsUnansweredException(), c.unanswered);
    }
}

TEST(UnansweredFailure, A503OfAnotherServiceIsItsAnswer) {
    // Status 503 alone does not decide: with the code xRequestSignDenied it counts as an answer,
    // although the same status from the store does not.
    KDException signer(xRequestSignDenied, __FILE__, __LINE__, "", "xRequestSignDenied", "Sign Request Failed", 503, "",
                       "");
    EXPECT_FALSE(signer.IsUnansweredException());
    EXPECT_FALSE(KDException(xFailed).IsUnansweredException());
}

}  // namespace
