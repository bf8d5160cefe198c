// Fuzz target: the input is the site's answer to the standing request. The
// decoder gives a standing or a DecodingError; a decoded standing encodes and
// decodes back unchanged; through the uploader the same answer ends in the
// same standing or a typed error.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/protocol/me_response.hpp"
#include "core/protocol/uploader.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HttpResponse response = fuzz::responseFromInput(fuzz::bytes(data, size));

    std::optional<MeResponse> decoded;
    try {
        decoded = decodeMeResponse(response.body);
    } catch (const DecodingError&) {}
    if (decoded) fuzz::check(meResponseFromJSON(toJSON(*decoded)) == *decoded, "a standing encodes and decodes back");

    fuzz::ScriptedSession session(response);
    const Uploader uploader(
        fuzz::siteURL(), "token", 0, 30, [](double) {}, session);
    try {
        const MeResponse me = uploader.me();
        fuzz::check(response.status == 200, "only a 200 gives a standing");
        fuzz::check(decoded && me == *decoded, "the uploader decodes the answer as the decoder does");
    } catch (const Error& error) {
        fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
        fuzz::check(response.status != 200 || !decoded, "a decodable 200 is no failure");
    }
    return 0;
}
