// The real corvane-site binary on loopback with its own database, for
// end-to-end tests: start, sign in, read the standing, revoke, stop.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace corvane::testing {

class SiteProcess {
public:
    // Starts `corvane-site --port <port> --db <database> --auto-approve` plus
    // `extraArgs` (port 0: an ephemeral one) and waits until it listens.
    explicit SiteProcess(std::string database, int port = 0, std::vector<std::string> extraArgs = {});
    ~SiteProcess();

    // "http://127.0.0.1:PORT/"
    const std::string& url() const { return url_; }
    int port() const { return port_; }

    // The browser sign-in exchange (approved at once): a fresh agent token.
    std::string signIn() const;
    // GET api/v1/me with the token; throws unless the answer is 200.
    nlohmann::json me(const std::string& token) const;
    // Revokes one token in the database through the admin subcommand.
    void revoke(const std::string& token) const;
    // SIGTERM, then waits; returns the exit status.
    int stop();

private:
    std::string database_;
    std::unique_ptr<BackgroundProcess> process_;
    std::string url_;
    int port_ = 0;
};

// Generates a deterministic transcript corpus of about `bytes` bytes into
// <home>/.claude with the corpus generator.
void generateCorpus(const std::string& home, long long bytes, int seed);

// Runs the real corvane with HOME=home plus `environment`.
ProcessResult runCorvane(const std::string& home, const std::vector<std::string>& args,
                         std::map<std::string, std::string> environment = {}, double timeoutSeconds = 120);

// The value of the "total tokens" line of `corvane scan` for that home.
long long corpusTotalTokens(const std::string& home);

}  // namespace corvane::testing
