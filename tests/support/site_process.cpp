/*
 * Drives the built programs as child processes for end-to-end tests. SiteProcess starts the site,
 * reads the real address from its output, and then talks to it over HTTP, or through a second run
 * of the binary on the same database. The free functions fill a home directory with a corpus and
 * run corvane against it. Failures are mostly thrown as runtime_error carrying the child's output.
 */
#include "support/site_process.hpp"

#include <httplib.h>
#include <signal.h>

#include <regex>
#include <stdexcept>

namespace corvane::testing {

#ifdef CORVANE_SITE_BINARY
SiteProcess::SiteProcess(std::string database, int port, std::vector<std::string> extraArgs)
    : database_(std::move(database)) {
    std::vector<std::string> args{"--port", std::to_string(port), "--db", database_, "--auto-approve"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<BackgroundProcess>(CORVANE_SITE_BINARY, args, RunOptions{});
    if (!process_->waitForOutput("listening on ", 20))
        throw std::runtime_error("corvane-site did not start: " + process_->err());
    std::smatch m;
    const std::string out = process_->out();
    if (!std::regex_search(out, m, std::regex(R"(listening on (http://127\.0\.0\.1:(\d+)/))")))
        throw std::runtime_error("unexpected start-up line: " + out);
    url_ = m[1];
    port_ = std::stoi(m[2]);
}

SiteProcess::~SiteProcess() {
    if (process_) stop();
}

// Polls only once, which suffices because the constructor passes --auto-approve; a status other
// than "approved" throws.
std::string SiteProcess::signIn() const {
    httplib::Client client("127.0.0.1", port_);
    auto start = client.Post("/api/cli-auth/start", "", "application/json");
    if (!start || start->status != 201) throw std::runtime_error("sign-in start failed");
    const std::string code = nlohmann::json::parse(start->body).at("code");
    auto poll = client.Get(("/api/cli-auth/poll?code=" + httplib::detail::encode_query_param(code)).c_str());
    if (!poll || poll->status != 200) throw std::runtime_error("sign-in poll failed");
    const auto body = nlohmann::json::parse(poll->body);
    if (body.at("status") != "approved") throw std::runtime_error("sign-in not approved: " + poll->body);
    return body.at("token");
}

nlohmann::json SiteProcess::me(const std::string& token) const {
    httplib::Client client("127.0.0.1", port_);
    auto answer = client.Get("/api/v1/me", {{"authorization", "Bearer " + token}});
    if (!answer || answer->status != 200) throw std::runtime_error("standing request failed");
    return nlohmann::json::parse(answer->body);
}

void SiteProcess::revoke(const std::string& token) const {
    const auto result = runProcess(CORVANE_SITE_BINARY, {"token", "revoke", "--db", database_, "--token", token}, {});
    if (result.status != 0) throw std::runtime_error("revoke failed: " + result.err);
}

// Returns -1 when already stopped or when the child outlasts 20 seconds; in the latter case
// reset() kills it. A second call is harmless.
int SiteProcess::stop() {
    if (!process_) return -1;
    process_->signal(SIGTERM);
    const int status = process_->wait(20).value_or(-1);
    process_.reset();
    return status;
}
#endif

#ifdef CORVANE_CORPUS_BINARY
// Writes below the directory that runCorvane passes as HOME, with a fixed end day instead of
// today's date.
void generateCorpus(const std::string& home, long long bytes, int seed) {
    const auto result = runProcess(CORVANE_CORPUS_BINARY,
                                   {"--out", home + "/.claude", "--bytes", std::to_string(bytes), "--seed",
                                    std::to_string(seed), "--end-day", "2026-12-01"},
                                   {});
    if (result.status != 0) throw std::runtime_error("corpus generator failed: " + result.err);
}
#endif

ProcessResult runCorvane(const std::string& home, const std::vector<std::string>& args,
                         std::map<std::string, std::string> environment, double timeoutSeconds) {
    // Assignment overrides a HOME from the caller, while emplace below keeps the caller's TZ and
    // supplies UTC only when there is none.
    environment["HOME"] = home;
    environment.emplace("TZ", "UTC");
    RunOptions options{std::move(environment), home, timeoutSeconds};
    return runProcess(CORVANE_BINARY, args, options);
}

// Takes the digits after the label, so "total tokens  1200" gives 1200; a failed scan or a missing
// line throws.
long long corpusTotalTokens(const std::string& home) {
    const auto scan = runCorvane(home, {"scan"});
    std::smatch m;
    if (scan.status != 0 || !std::regex_search(scan.out, m, std::regex(R"(total tokens\s+(\d+))")))
        throw std::runtime_error("scan failed: " + scan.out + scan.err);
    return std::stoll(m[1]);
}

}  // namespace corvane::testing
