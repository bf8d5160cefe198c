/*
 * Turns the command line into either a running server or a one-off change to the token database.
 * siteMain() looks for help first, then hands a leading "token" to runTokenCommand(), and
 * otherwise builds a SiteConfig and serves until a stop signal arrives. Both option parsers walk
 * their words with FlagReader and report bad input by throwing UsageError, which ends in exit
 * status 2. Errors from the store or the server end in status 1.
 */
#include "site/site_cli.hpp"

#include <signal.h>

#include <charconv>
#include <iostream>
#include <optional>

#include "core/protocol/url.hpp"

namespace corvane::site {

// The defaults quoted here are plain text, separate from the constants and config fields that set
// them, so a changed default has to be changed here too.
std::string siteUsage() {
    return "Usage: corvane-site [options]\n"
           "       corvane-site token create --db PATH --handle NAME\n"
           "       corvane-site token revoke --db PATH (--handle NAME | --token TOKEN | --token -)\n"
           "\n"
           "A substitute leaderboard site for corvane agents.\n"
           "\n"
           "Options:\n"
           "  --port N             port to listen on (default 8787; 0 picks a free port)\n"
           "  --bind ADDR          address to listen on (default 127.0.0.1)\n"
           "  --db PATH            SQLite database file (default ./corvane-site.db; :memory: keeps nothing)\n"
           "  --public-url URL     base URL handed out in sign-in links and approvals\n"
           "                       (default: the URL the client reached)\n"
           "  --auto-approve       approve sign-in codes at once, each for a new account\n"
           "  --downloads DIR      serve DIR/version.txt and DIR/CorvaneAgent.zip under /downloads/\n"
           "  --rate-limit N       requests per minute per account, or per client address for requests\n"
           "                       without a valid token (default 1200; 0: no limit)\n"
           "  --max-body BYTES     largest request body (default 8388608)\n"
           "  --help               show this text\n"
           "\n"
           "token create prints a new agent token for the account NAME (created when missing).\n"
           "token revoke revokes every token of NAME, or the one TOKEN (\"-\" reads it from standard input).\n";
}

namespace {

// Flags as "--name value" or "--name=value".
class FlagReader {
public:
    explicit FlagReader(const std::vector<std::string>& args) : args_(args) {}

    // Must be called, and return true, before word() or value() may be used, since both index the
    // list unchecked.
    bool next() { return ++index_ < args_.size(); }
    const std::string& word() const { return args_[index_]; }

    // When the current word is `name` (or `name=...`), its value.
    std::optional<std::string> value(const std::string& name) {
        const std::string& w = args_[index_];
        // Comparing the "=" along with the name keeps longer flags apart: for "--port", the word
        // "--port=80" gives "80", while "--portable" does not match. "--port=" gives an empty
        // string, which is left to the caller to judge.
        if (w.compare(0, name.size() + 1, name + "=") == 0) return w.substr(name.size() + 1);
        if (w != name) return std::nullopt;
        if (index_ + 1 >= args_.size()) throw UsageError(name + " needs a value");
        // Steps onto the value, so the caller's next next() moves past it. The word is taken as it
        // stands, even with a leading dash, which is what lets "--token -" work.
        return args_[++index_];
    }

private:
    const std::vector<std::string>& args_;
    // Starts at the largest size_t, so the first ++ in next() wraps around to 0.
    size_t index_ = static_cast<size_t>(-1);
};

int64_t parseCount(const std::string& flag, const std::string& text, int64_t low, int64_t high) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end check is what refuses
    // "80x". Empty text and numbers too large for int64_t come back as an error code, and both
    // bounds are inclusive.
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw UsageError(flag + " needs a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not \"" + text + "\"");
    return value;
}

}  // namespace

// Starts from the defaults and overwrites them flag by flag, so a repeated flag keeps its last
// value. Throws UsageError at the first word that is wrong.
SiteConfig parseServeOptions(const std::vector<std::string>& args) {
    SiteConfig config;
    config.port = defaultSitePort;
    config.databasePath = defaultDatabaseFile;
    FlagReader flags(args);
    while (flags.next()) {
        // A value() call that doesn't match leaves the reader where it is, so each flag in the
        // chain tests the same word.
        if (auto port = flags.value("--port")) {
            config.port = static_cast<int>(parseCount("--port", *port, 0, 65535));
        } else if (auto bind = flags.value("--bind")) {
            if (bind->empty()) throw UsageError("--bind needs an address");
            config.bindAddress = *bind;
        } else if (auto db = flags.value("--db")) {
            if (db->empty()) throw UsageError("--db needs a path");
            config.databasePath = *db;
        } else if (auto publicUrl = flags.value("--public-url")) {
            const auto url = Url::parse(*publicUrl);
            if (!url) throw UsageError("--public-url needs an absolute http or https URL, not \"" + *publicUrl + "\"");
            // Stores the parsed URL written out again, not the text as it was typed.
            config.publicUrl = url->absoluteString();
        } else if (flags.word() == "--auto-approve") {
            config.autoApprove = true;
        } else if (auto downloads = flags.value("--downloads")) {
            if (downloads->empty()) throw UsageError("--downloads needs a folder");
            config.downloadsDir = *downloads;
        } else if (auto rateLimit = flags.value("--rate-limit")) {
            config.rateLimitPerMinute = parseCount("--rate-limit", *rateLimit, 0, 1'000'000'000);
        } else if (auto maxBody = flags.value("--max-body")) {
            // The lower bound of 1 means that 0 is refused here, unlike for --rate-limit, where it
            // lifts the limit.
            config.maxBodyBytes = static_cast<size_t>(parseCount("--max-body", *maxBody, 1, int64_t{1} << 40));
        } else {
            throw UsageError("unknown option " + flags.word());
        }
    }
    return config;
}

// `args` are the words after "token". Returns 0 when the command took effect, 1 when the store
// failed or nothing was revoked, and 2 for wrong usage.
int runTokenCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.empty() || (args[0] != "create" && args[0] != "revoke")) {
        err << "corvane-site: token needs create or revoke\n" << siteUsage();
        return 2;
    }
    std::optional<std::string> db, handle, token;
    try {
        // FlagReader keeps a reference: hold the slice for its lifetime.
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        FlagReader reader(rest);
        while (reader.next()) {
            if (auto dbValue = reader.value("--db"))
                db = *dbValue;
            else if (auto handleValue = reader.value("--handle"))
                handle = *handleValue;
            else if (auto tokenValue = reader.value("--token"))
                token = *tokenValue;
            else
                throw UsageError("unknown option " + reader.word());
        }
        if (!db || db->empty()) throw UsageError("token " + args[0] + " needs --db PATH");
        if (args[0] == "create" && (!handle || token)) throw UsageError("token create needs --handle NAME");
        // Equal means both were given or neither was; revoking takes exactly one of them.
        if (args[0] == "revoke" && handle.has_value() == token.has_value())
            throw UsageError("token revoke needs either --handle NAME or --token TOKEN");
    } catch (const UsageError& e) {
        err << "corvane-site: " << e.description() << "\n";
        return 2;
    }
    try {
        // Opened only after the words have been checked, so a usage error never touches the
        // database.
        SiteStore store(*db, systemClock());
        if (args[0] == "create") {
            const auto [account, newToken] = store.createToken(*handle);
            // The token is alone on `out` and the notice goes to `err`, so a script can capture
            // the output and get just the token.
            out << newToken << "\n";
            err << "corvane-site: new agent token for " << account.handle << "\n";
            return 0;
        }
        int64_t revoked = 0;
        if (handle) {
            revoked = store.revokeTokensOf(*handle);
        } else {
            std::string text = *token;
            // Reads a single line; when there is none, the text becomes empty. The loop below
            // strips trailing carriage returns and spaces, so a line ending in CRLF still matches
            // its token.
            if (text == "-" && !std::getline(in, text)) text.clear();
            while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
            revoked = store.revokeToken(text);
        }
        out << "revoked " << revoked << (revoked == 1 ? " token" : " tokens") << "\n";
        // Matching nothing counts as a failure for the exit status, although the line with the
        // count has already gone to `out`.
        if (revoked == 0) {
            err << "corvane-site: no live token matched\n";
            return 1;
        }
        return 0;
    } catch (const Error& e) {
        err << "corvane-site: " << e.description() << "\n";
        return 1;
    }
}

int siteMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help wins wherever it appears, even after "token" or where a flag's value would stand, and
    // nothing else is parsed or opened.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << siteUsage();
            return 0;
        }
    }
    if (!args.empty() && args[0] == "token")
        return runTokenCommand(std::vector<std::string>(args.begin() + 1, args.end()), std::cin, std::cout, std::cerr);

    SiteConfig config;
    try {
        config = parseServeOptions(args);
    } catch (const UsageError& e) {
        std::cerr << "corvane-site: " << e.description() << "\n" << siteUsage();
        return 2;
    }

    // Block the stop signals before any thread starts, so every thread
    // inherits the mask and only sigwait below ever sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection its client has closed raises SIGPIPE, which would end the whole
    // process by default. Ignored, it leaves the write to fail with an error instead.
    signal(SIGPIPE, SIG_IGN);

    try {
        SiteServer server(config);
        server.start();
        std::cout << "corvane-site listening on " << server.url() << std::endl;
        int received = 0;
        // Sleeps here while the server's own threads do the work. A stop signal that arrives
        // during start() stays pending because it is blocked, and is picked up here at once.
        sigwait(&stopSignals, &received);
        std::cout << "corvane-site stopping (" << (received == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
        server.stop();
        std::cout << "corvane-site stopped after " << server.requestsAnswered() << " requests on "
                  << server.connectionsAccepted() << " connections" << std::endl;
    } catch (const Error& e) {
        std::cerr << "corvane-site: " << e.description() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace corvane::site
