/*
 * Fetches the published version text, checks it strictly and compares it with the running version.
 * checkForUpdate() turns exceptions from sending, unexpected statuses and unreadable texts into
 * failed results, each with its own message. Its own check demands exactly three readable pieces,
 * because isNewer() works on versionNumbers(), which drops what it can't read. Only a strictly
 * larger version leads to an available result with the download link.
 */
#include "core/protocol/update_checker.hpp"

#include <vector>

#include "core/build_settings.hpp"
#include "core/protocol/text.hpp"

namespace corvane {

namespace {

// The host named in the "Couldn't reach" message: the default site's, even
// when the downloads live elsewhere.
std::string defaultSiteHost() {
    if (auto url = Url::parse(build::defaultSiteURL)) return url->host();
    return build::defaultSiteURL;
}

// Returns views into `text`, so they are valid only as long as its buffer. Empty pieces vanish:
// "1..2." gives "1" and "2".
std::vector<std::string_view> dottedPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string_view::npos ? text.size() : dot;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces;
}

// The numbers of a version text; unreadable pieces are skipped.
std::vector<int64_t> versionNumbers(std::string_view text) {
    std::vector<int64_t> numbers;
    for (auto piece : dottedPieces(text)) {
        // Skipping shifts later numbers forward: "1.x.2.3" reads as 1, 2, 3, and "1.2.3-beta"
        // keeps only 1 and 2.
        if (auto n = parseWholeInteger(piece)) numbers.push_back(*n);
    }
    return numbers;
}

}  // namespace

const Url& UpdateChecker::downloadBaseURL() {
    // A build setting: an unparsable value is a build mistake and shows up
    // as bad_optional_access on first use (and in the protocol tests).
    static const Url url = Url::parse(build::downloadBaseURL).value();
    return url;
}

UpdateChecker::UpdateChecker(double timeout) : UpdateChecker(timeout, HttpSession::shared(), downloadBaseURL()) {}

UpdateChecker::UpdateChecker(double timeout, HttpSession& session, Url downloadBase)
    : timeout_(timeout), session_(&session), downloadBase_(std::move(downloadBase)) {}

UpdateChecker::CheckResult UpdateChecker::checkForUpdate(std::string_view currentVersion) const {
    HttpRequest r;
    r.method = "GET";
    // This layer keeps no cache, so the file is always fetched afresh.
    r.url = downloadBase_.appendingPath("version.txt");
    r.timeout = timeout_;
    r.connectTimeout = timeout_;
    HttpResponse response;
    try {
        response = session_->send(r);
    } catch (const std::exception&) {
        return CheckResult::failed("Couldn't reach " + defaultSiteHost() +
                                   " \u2014 check your connection and try again.");
    }
    if (response.status == 0) return CheckResult::failed("The update server sent a response we couldn't read.");
    if (response.status != 200)
        return CheckResult::failed("The update server returned " + std::to_string(response.status) +
                                   ". Try again shortly.");
    // Trimming expects valid UTF-8, so this check has to come first.
    if (!isValidUTF8(response.body)) return CheckResult::failed("The update server didn't report a version.");
    // A view into response.body, copied into a string only when an update is returned.
    const std::string_view published = trimWhitespaceAndNewlines(response.body);
    if (published.empty()) return CheckResult::failed("The update server didn't report a version.");
    const auto pieces = dottedPieces(published);
    bool readable = pieces.size() == 3;
    // Checks each raw piece, so "1.2.x" is reported as unreadable here; isNewer() would merely
    // answer false and it would pass for up to date.
    for (auto piece : pieces) readable = readable && parseWholeInteger(piece).has_value();
    if (!readable) return CheckResult::failed("The update server reported a version we couldn't read.");
    // A `currentVersion` that does not reduce to three numbers also makes isNewer() false, and the
    // result is then upToDate.
    if (!isNewer(published, currentVersion)) return CheckResult::upToDate();
    return CheckResult::available(UpdateInfo{std::string(published), downloadBase_.appendingPath("CorvaneAgent.zip")});
}

bool UpdateChecker::isNewer(std::string_view candidate, std::string_view current) {
    const auto a = versionNumbers(candidate);
    const auto b = versionNumbers(current);
    if (a.size() != 3 || b.size() != 3) return false;
    for (size_t i = 0; i < 3; ++i) {
        // The first difference decides, compared as numbers: 1.10.0 beats 1.9.9 because 10 > 9,
        // although it sorts lower as text.
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return false;
}

}  // namespace corvane
