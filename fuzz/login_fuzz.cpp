// Fuzz target: the input is the site's answer to both sign-in calls (start
// and poll). Each ends in its result or a typed error.
#include <cstddef>
#include <cstdint>

#include "core/protocol/login_client.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HttpResponse response = fuzz::responseFromInput(fuzz::bytes(data, size));
    fuzz::ScriptedSession session(response);
    const LoginClient client(fuzz::siteURL(), 15, session);
    try {
        client.start();
        fuzz::check(response.status == 201, "only a 201 starts a sign-in");
    } catch (const Error& error) {
        fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
    }
    try {
        const auto status = client.poll("ABCD-EFGH");
        fuzz::check(response.status == 200, "only a 200 answers a poll");
        if (status.kind != LoginClient::PollStatus::Kind::approved)
            fuzz::check(status.token.empty() && status.url.empty(), "only an approval carries a token");
    } catch (const Error& error) {
        fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
    }
    return 0;
}
