/*
 * Runs the background job as a systemd user unit: it writes the unit file, drives systemctl, and
 * reads the settings back out of the file. Writing and reading mirror each other, as
 * systemdUnitText quotes each argument with systemdQuoted while currentConfig finds the command
 * with execStartOf and splits it with systemdCommandWords; a change to the quoting needs its match
 * in the parser. Start and stop first check that a user manager answers, which tells an absent
 * manager from one that refuses. The unit file and the manager hold all the state.
 */
#include "core/service/systemd_user_service.hpp"

#include <cstdio>

#include "core/platform/files.hpp"
#include "core/platform/home.hpp"
#include "core/platform/process.hpp"
#include "core/protocol/text.hpp"

namespace corvane {

namespace {

constexpr const char* kTool = "systemctl";
// Marks a call whose program did not start; callers compare with it before they treat other
// nonzero statuses as a refusal.
constexpr int kCouldNotLaunch = -1;
constexpr const char* kCouldNotLaunchText = "could not launch systemctl";
constexpr const char* kJournalCommand = "journalctl --user -u corvane";

// The pause before systemd starts the job again after it ended, and the time
// it allows the job after SIGTERM (the same 10 s launchd allows).
constexpr int kRestartPauseSeconds = 5;
constexpr int kStopTimeoutSeconds = 10;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One C-style escape at text[i] (just after the backslash) appended to
// `word`; i moves past it. False for an escape systemd would refuse.
bool unescapeOne(const std::string& text, size_t& i, std::string& word) {
    // A backslash that ends the text has nothing to escape.
    if (i >= text.size()) return false;
    const char c = text[i++];
    switch (c) {
        case 'a': word += '\a'; return true;
        case 'b': word += '\b'; return true;
        case 'f': word += '\f'; return true;
        case 'n': word += '\n'; return true;
        case 'r': word += '\r'; return true;
        case 't': word += '\t'; return true;
        case 'v': word += '\v'; return true;
        case 's': word += ' '; return true;
        case '\\':
        case '"':
        case '\'': word += c; return true;
        case 'x': {
            // i is at the first hex digit here, so two more characters must exist. For "\x41" the
            // digits give 4 * 16 + 1 = 65, the letter A; a zero byte is refused because it cannot
            // be part of a program argument.
            if (i + 2 > text.size()) return false;
            const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
            if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
            word += static_cast<char>(high * 16 + low);
            i += 2;
            return true;
        }
        default:
            if (c >= '0' && c <= '7') {
                // The first octal digit is already consumed and exactly two more must follow:
                // "\101" goes 1, 8, 65, again the letter A.
                if (i + 2 > text.size()) return false;
                int value = c - '0';
                for (int k = 0; k < 2; ++k) {
                    const char d = text[i + k];
                    if (d < '0' || d > '7') return false;
                    value = value * 8 + (d - '0');
                }
                // Three octal digits can reach 511, which would not fit the single byte appended
                // below.
                if (value == 0 || value > 255) return false;
                word += static_cast<char>(value);
                i += 2;
                return true;
            }
            return false;
    }
}

// "$$" is one "$"; other references stay as written (the job never has any).
std::string collapseDollars(const std::string& word) {
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        out += word[i];
        // Skipping the second sign keeps pairs from overlapping: "$$$$" becomes "$$", and in "$$$"
        // the third sign stands alone, so two remain.
        if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '$') ++i;
    }
    return out;
}

// The last ExecStart= of the [Service] section; an empty one resets.
std::optional<std::string> execStartOf(const std::string& unit) {
    std::optional<std::string> value;
    std::string section;
    size_t start = 0;
    while (start < unit.size()) {
        size_t end = unit.find('\n', start);
        if (end == std::string::npos) end = unit.size();
        std::string line = unit.substr(start, end - start);
        // For a last line without a newline this goes past the end of the text and so ends the
        // loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = 0;
        while (first < line.size() && isBlank(line[first])) ++first;
        // Leading blanks go before the tests below, so indented comments and section headers are
        // still recognised.
        line.erase(0, first);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        if (section != "[Service]") continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Blanks around the equals sign do not count, so "ExecStart = x" is read like
        // "ExecStart=x".
        std::string key = line.substr(0, equals);
        while (!key.empty() && isBlank(key.back())) key.pop_back();
        if (key != "ExecStart") continue;
        std::string rest = line.substr(equals + 1);
        size_t lead = 0;
        while (lead < rest.size() && isBlank(rest[lead])) ++lead;
        rest.erase(0, lead);
        // The scan goes on to the end of the file, so a later value replaces an earlier one, and
        // an empty value leaves nothing unless another follows.
        if (rest.empty())
            value.reset();
        else
            value = rest;
    }
    return value;
}

}  // namespace

// Writes one word so that systemd reads it back unchanged. The quotes are always added, which
// keeps an empty word or one with spaces whole; "%" and "$" are doubled because systemd would
// otherwise expand them as specifiers and variables. For example, the word 5% $a becomes "5%%
// $$a".
std::string systemdQuoted(const std::string& word) {
    std::string out = "\"";
    for (const char c : word) {
        // The unsigned copy matters for bytes from 0x80 up: where char is signed, they would be
        // passed on as negative numbers and print more than two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Room for the backslash, the x, two digits and the terminating null. A two-byte UTF-8
            // letter such as é comes out as \xc3\xa9.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::optional<std::vector<std::string>> systemdCommandWords(const std::string& value) {
    // Specifiers first, on the whole line, as systemd does.
    std::string text;
    // "100%%" becomes "100%", while a single specifier such as "%h" is kept as text and not
    // expanded.
    for (size_t i = 0; i < value.size(); ++i) {
        text += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    }
    size_t i = 0;
    std::vector<std::string> words;
    while (true) {
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size()) break;
        std::string word;
        // A word runs to the next blank outside quotes and may mix quoted and bare pieces: a"b c"d
        // is the one word ab cd.
        while (i < text.size() && !isBlank(text[i])) {
            const char c = text[i];
            if (c == '"' || c == '\'') {
                ++i;
                for (;;) {
                    if (i >= text.size()) return std::nullopt;  // unterminated
                    // Only the kind of quote that opened the piece closes it, so an apostrophe
                    // inside double quotes is plain text.
                    if (text[i] == c) {
                        ++i;
                        break;
                    }
                    if (text[i] == '\\') {
                        ++i;
                        if (!unescapeOne(text, i, word)) return std::nullopt;
                    } else {
                        word += text[i++];
                    }
                }
            } else if (c == '\\') {
                ++i;
                if (!unescapeOne(text, i, word)) return std::nullopt;
            } else {
                word += c;
                ++i;
            }
        }
        // Dollars are collapsed after unquoting, and a quoted empty string is still pushed as an
        // empty word, so the positions of the arguments hold.
        words.push_back(collapseDollars(word));
    }
    // Prefixes of the executable ("-", "@", ":", "+", "!"), read after the
    // quotes as systemd does, change how it runs, not which program runs.
    if (!words.empty()) {
        // "-/usr/bin/x" becomes "/usr/bin/x". Only leading characters are removed, and a first
        // word made up of nothing but prefixes ends up empty.
        const size_t first = words.front().find_first_not_of("-@:+!");
        words.front().erase(0, first == std::string::npos ? words.front().size() : first);
    }
    return words;
}

std::string systemdUnitText(const ServiceConfig& config) {
    std::string execStart;
    // jobArguments puts the executable first and throws for an unusable interval, so no unit text
    // is built in that case.
    for (const auto& word : jobArguments(config)) {
        if (!execStart.empty()) execStart += ' ';
        execStart += systemdQuoted(word);
    }
    // Restart=always brings the job back after it exits by itself, but not after systemctl stops
    // it. The WantedBy line is what "enable" acts on, tying the unit to the start of the user's
    // manager.
    return "# corvane's background sync, installed by `corvane start`; `corvane stop`\n"
           "# disables it. Rewritten whole by every start and restart.\n"
           "[Unit]\n"
           "Description=corvane: uploads Claude Code token counts\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           execStart +
           "\n"
           "Restart=always\n"
           "RestartSec=" +
           std::to_string(kRestartPauseSeconds) +
           "\n"
           "TimeoutStopSec=" +
           std::to_string(kStopTimeoutSeconds) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

SystemdUserService::SystemdUserService(const Environment& environment)
    : SystemdUserService(environment, ToolPaths::system().systemctl) {}

SystemdUserService::SystemdUserService(const Environment& environment, std::string systemctlPath)
    : unitPath_(files::join(files::join(xdgConfigHome(environment), "systemd/user"), unitName)),
      systemctlPath_(std::move(systemctlPath)) {}

SystemdUserService::CallResult SystemdUserService::systemctl(const std::vector<std::string>& arguments) const {
    // Has to be on each call, since systemctl would otherwise address the system-wide manager.
    std::vector<std::string> all{"--user"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto outcome = process::runCapturing(systemctlPath_, all, process::Capture::standardOutputAndError);
    if (!outcome) return {kCouldNotLaunch, kCouldNotLaunchText};
    return {outcome->status, decodeUTF8Lossy(outcome->output)};
}

void SystemdUserService::requireUserManager() const {
    // This query concerns the manager and not the unit, so a failure means that no manager can be
    // reached. Without it, the later calls would report the same condition as a refusal.
    const CallResult answer = systemctl({"show", "--property=Version"});
    if (answer.status == kCouldNotLaunch) throw ServiceError::unavailable(kTool, kCouldNotLaunchText);
    if (answer.status != 0) {
        std::string detail(trimWhitespaceAndNewlines(answer.output));
        throw ServiceError::unavailable(kTool, "no systemd user manager answers in this session" +
                                                   (detail.empty() ? std::string() : " (" + detail + ")"));
    }
}

std::string SystemdUserService::start(const ServiceConfig& config) const {
    // The unit text first: an interval that cannot be written fails before
    // anything is asked or written.
    const std::string unit = systemdUnitText(config);
    // Asked before the file is written, so a session without a user manager ends here with the
    // disk unchanged.
    requireUserManager();
    files::createDirectories(files::parentPath(unitPath_), 0755);
    files::writeAtomically(unitPath_, unit, 0644);
    // The order matters: the reload makes the manager read the new file, enable sets it up for
    // later logins, and restart replaces a running job or starts a stopped one. The first step
    // that fails ends the sequence and leaves the unit file in place.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unitName},
          std::vector<std::string>{"restart", unitName}}) {
        const CallResult result = systemctl(step);
        if (result.status == kCouldNotLaunch) throw ServiceError::unavailable(kTool, kCouldNotLaunchText);
        if (result.status != 0)
            throw ServiceError::refused(kTool, std::string(trimWhitespaceAndNewlines(result.output)));
    }
    return logLocation();
}

void SystemdUserService::stop() const {
    requireUserManager();
    // Without a unit file there is nothing to disable, and systemctl would fail on the unknown
    // unit, whereas stopping an absent job has to succeed.
    if (!files::exists(unitPath_)) return;
    // The --now option also stops the running unit, so one call covers both this session and the
    // next login.
    const CallResult result = systemctl({"disable", "--now", unitName});
    if (result.status == kCouldNotLaunch) throw ServiceError::unavailable(kTool, kCouldNotLaunchText);
    if (result.status != 0) throw ServiceError::refused(kTool, std::string(trimWhitespaceAndNewlines(result.output)));
}

bool SystemdUserService::isLoaded() const {
    const CallResult result = systemctl({"is-active", unitName});
    if (result.status == kCouldNotLaunch) return false;
    // The printed word is used instead of the exit status, which is nonzero for "activating". A
    // job waiting out the 5 s restart pause is in that state and counts as loaded.
    const std::string_view state = trimWhitespaceAndNewlines(result.output);
    return state == "active" || state == "activating" || state == "reloading" || state == "deactivating";
}

// Goes from file to ExecStart value to words to settings, and gives nothing as soon as one step
// does; systemctl is not called, so a stopped job can be read too.
std::optional<ServiceConfig> SystemdUserService::currentConfig() const {
    const auto unit = files::readAll(unitPath_);
    if (!unit) return std::nullopt;
    const auto execStart = execStartOf(*unit);
    if (!execStart) return std::nullopt;
    const auto words = systemdCommandWords(*execStart);
    if (!words) return std::nullopt;
    return configFromJobArguments(*words);
}

std::string SystemdUserService::logLocation() const { return kJournalCommand; }

}  // namespace corvane
