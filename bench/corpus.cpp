/*
 * Builds synthetic session transcripts as JSON Lines text in memory and writes them out until a
 * byte budget is used up. generate() seeds one Rng, renders a pool of escaped output lines from
 * it, then picks a project, a day and a version for each session and drives a SessionWriter
 * through prompts, assistant messages and tool results. The writer appends to a buffer owned by
 * generate() and counts lines in the shared Summary, while generate() adds files and bytes after
 * each write. Since all choices draw from the same Rng, adding or dropping one draw changes what
 * follows it for a given seed.
 */
#include "corpus.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/platform/error.hpp"
#include "core/platform/files.hpp"

namespace corvane::corpus {

namespace {

// splitmix64: tiny, fast, and the same on every platform (the standard
// library's distributions are not).
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // An n of 0 gives 0 without drawing, which avoids a division by zero; otherwise the result
    // lies in 0 to n - 1.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
    // Both ends are included. lo must not exceed hi, because the unsigned difference would wrap.
    uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
    // Keeps the top 53 bits, as many as a double's significand holds, so the scaled result is
    // exact, at least 0 and below 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    // Roughly log-uniform in [lo, hi], with plain arithmetic only (no libm),
    // so the corpus does not depend on the C library's rounding.
    uint64_t spread(uint64_t lo, uint64_t hi) {
        // Counts how often lo can double and stay within hi: 7 for spread(300, 48'000), as 300 <<
        // 7 is 38'400 and 300 << 8 is 76'800. The cap of 40 also ends the loop when lo is 0.
        int doublings = 0;
        while ((lo << (doublings + 1)) <= hi && doublings < 40) ++doublings;
        // Picks one doubling step with equal chance, then a point between it and its double. The
        // top step can pass hi (38'400 * 1.5 is 57'600), hence the clamp to hi on return.
        const double v = static_cast<double>(lo << below(static_cast<uint64_t>(doublings) + 1)) * (1.0 + unit());
        return std::min<uint64_t>(hi, static_cast<uint64_t>(v));
    }
    // N comes from the array itself, so a table can grow without touching the callers, and an
    // entry listed twice is twice as likely.
    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    uint64_t state_;
};

// generate() indexes this table by project number, so it needs at least as many entries as the cap
// of 24 projects.
constexpr const char* kProjectNames[] = {"atlas",  "billing-api",   "dotfiles", "ember-ui",   "fjord", "gateway",
                                         "harbor", "ingest-worker", "juniper",  "kestrel",    "lumen", "mosaic",
                                         "nimbus", "orchard",       "pylon",    "quartz",     "relay", "sable-ios",
                                         "tundra", "umbra-ml",      "vantage",  "willow-web", "xenon", "yarrow"};
// Order matters: generate() maps older days to lower indexes, and indexes below 3 get the
// seven-key usage layout.
constexpr const char* kVersions[] = {"1.0.51", "1.0.58", "1.0.64",  "1.0.72", "1.0.80",
                                     "1.0.88", "1.0.96", "1.0.110", "2.0.5",  "2.0.14"};
constexpr const char* kModels[] = {"claude-sonnet-4-20250514", "claude-sonnet-4-20250514", "claude-sonnet-4-20250514",
                                   "claude-opus-4-1-20250805", "claude-opus-4-1-20250805", "claude-sonnet-4-5-20250929",
                                   "claude-3-5-haiku-20241022"};
// These words are copied into JSON strings without escaping, so an entry must not hold quotes,
// backslashes or control characters.
constexpr const char* kWords[] = {"the",   "config",  "value",  "request", "handler", "user",   "message", "usage",
                                  "token", "cache",   "retry",  "server",  "client",  "error",  "result",  "parse",
                                  "file",  "path",    "update", "check",   "build",   "test",   "schema",  "index",
                                  "query", "stream",  "buffer", "count",   "limit",   "window", "should",  "returns",
                                  "when",  "missing", "empty",  "invalid", "before",  "after",  "with",    "from"};
constexpr const char* kIdentifiers[] = {"fetchUser",  "parseLine",       "totalTokens",   "retryCount", "sessionId",
                                        "loadConfig", "writeAtomically", "handleRequest", "cacheKey",   "onMessage"};
// The repeated entry makes a message call a tool with probability 3/4.
constexpr const char* kStopReasons[] = {"end_turn", "tool_use", "tool_use", "tool_use"};
constexpr const char* kEfforts[] = {"low", "medium", "high"};
constexpr const char* kTools[] = {"Bash", "Read", "Edit", "Grep", "Write"};

// JSON string escaping as a JSON writer does it: quotes, backslashes and
// control characters; everything else (UTF-8 included) raw.
void appendEscaped(std::string& out, std::string_view raw) {
    for (const char c : raw) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative there and be mistaken for control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
}

// Raw lines of tool output (code, logs, test runs with colours, paths,
// quoted words), escaped once up front and then recombined.
std::vector<std::string> makeOutputPool(Rng& rng) {
    std::vector<std::string> pool;
    for (int i = 0; i < 4096; ++i) {
        std::string raw;
        const char* w1 = rng.pick(kWords);
        const char* w2 = rng.pick(kWords);
        const char* id = rng.pick(kIdentifiers);
        char text[256];
        switch (rng.below(8)) {
            case 0:
                // "%*s" with an empty string pads to the given width, which indents the line by 0,
                // 2, 4 or 6 spaces.
                std::snprintf(text, sizeof text, "%*sconst %s = await %s(%s, { retries: %d });",
                              static_cast<int>(rng.below(4) * 2), "", w1, id, w2, static_cast<int>(rng.below(9)));
                break;
            case 1:
                std::snprintf(text, sizeof text, "2025-06-%02d 12:%02d:%02d INFO  %s: %s %s on :%d",
                              static_cast<int>(rng.between(1, 28)), static_cast<int>(rng.below(60)),
                              static_cast<int>(rng.below(60)), w1, w2, id, static_cast<int>(rng.between(1024, 9999)));
                break;
            case 2:
                std::snprintf(text, sizeof text, "\x1b[32m\xe2\x9c\x93\x1b[0m %s %s %s (%d ms)", w1, w2, id,
                              static_cast<int>(rng.below(400)));
                break;
            case 3:
                std::snprintf(text, sizeof text, "/Users/demo/code/src/%s/%s.ts:%d:%d", w1, id,
                              static_cast<int>(rng.between(1, 900)), static_cast<int>(rng.between(1, 80)));
                break;
            case 4:
                std::snprintf(text, sizeof text, "error: expected \"%s\" but found \"%s\" in %s", w1, w2, id);
                break;
            case 5:
                std::snprintf(text, sizeof text, "\tat %s (%s.js:%d:%d)", id, w1, static_cast<int>(rng.below(500)),
                              static_cast<int>(rng.below(80)));
                break;
            case 6:
                std::snprintf(text, sizeof text, "    %s: \"%s\",  // caf\xc3\xa9 \xe2\x86\x92 %s", id, w2, w1);
                break;
            default:
                std::snprintf(text, sizeof text, "  if (%s.%s === null) { throw new Error('%s %s'); }", w1, id, w2,
                              rng.pick(kWords));
        }
        raw = text;
        // Added before escaping, so it ends up as a backslash and an n. A raw newline here would
        // split the JSON line the entry is later pasted into.
        raw += '\n';
        std::string escaped;
        appendEscaped(escaped, raw);
        pool.push_back(std::move(escaped));
    }
    return pool;
}

// Lays two draws out as a version 4 UUID: the literal 4 is the version digit, and 0x8000 over 14
// random bits makes the fourth group start with 8, 9, a or b.
std::string uuid(Rng& rng) {
    const uint64_t a = rng.next(), b = rng.next();
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

std::string base62(Rng& rng, size_t length) {
    static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (size_t i = 0; i < length; ++i) out += digits[rng.below(62)];
    return out;
}

// Formats UTC with milliseconds: 1'751'241'600'000 gives 2025-06-30T00:00:00.000Z.
std::string timestamp(int64_t epochMillis) {
    const time_t seconds = static_cast<time_t>(epochMillis / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(epochMillis % 1000));
    return text;
}

// Returns days since 1970-01-01. Years are counted from 1 March, so January and February belong to
// the year before and a leap day comes last. For 2025-06-30, era is 5, yoe 25 and doy 121, so
// 730'485 + 9'125 + 6 - 0 + 121 - 719'468 = 20'269.
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

bool parseDay(const std::string& day, int64_t& epochDays) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The trailing %c converts only if something follows the day number, which makes the count 4:
    // "2025-06-3x" has ten characters but is refused here. The month is checked before it indexes
    // the table below.
    if (day.size() != 10 || std::sscanf(day.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || day[4] != '-' ||
        day[7] != '-' || m < 1 || m > 12 || d < 1)
        return false;
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Returning before the assignment leaves epochDays untouched for a refused date.
    if (d > lengths[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    epochDays = daysFromCivil(y, m, d);
    return true;
}

void writeFile(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw FileError("write", path, errno);
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Saved before fclose(), which may overwrite errno.
    const int error = errno;
    // fclose() flushes buffered data, so a full disk may show up only here. It stands first in the
    // condition so that the file is closed after a short write too.
    if (std::fclose(f) != 0 || !ok) throw FileError("write", path, ok ? errno : error);
}

// weight is this project's share of the sessions, relative to the sum over the projects.
struct Project {
    std::string name;
    std::string cwd;
    std::string folder;  // encoded, as a folder name
    uint64_t weight;
};

// One session file's worth of lines.
class SessionWriter {
public:
    // Keeps references to all four arguments, so they must outlive the writer. Text is appended to
    // out without clearing it.
    SessionWriter(Rng& rng, const std::vector<std::string>& pool, std::string& out, Summary& summary)
        : rng_(rng), pool_(pool), out_(out), summary_(summary) {}

    // The caller sets these fields before the first line is written. They are pasted into the JSON
    // unescaped, so they must hold no quotes or backslashes.
    std::string sessionId, cwd, version, model, branch;
    std::string effort;  // empty: none
    bool sidechain = false;
    bool oldLayout = false;  // versions before the ten-key usage layout
    int64_t now = 0;         // epoch milliseconds
    // Used as a divisor, so it must not be 0; generate() raises it to at least 1.
    uint64_t messageScale = 1;
    uint64_t longLineBytes = 0;

    // Written without begin() and end(), so it has no timestamp and leaves the parent chain and
    // the clock alone.
    void summaryLine() {
        out_ += "{\"type\":\"summary\",\"summary\":\"";
        for (int i = 0; i < 6; ++i) (out_ += rng_.pick(kWords)) += ' ';
        out_ += "\",\"leafUuid\":\"" + uuid(rng_) + "\"}\n";
        ++summary_.lines;
    }

    void userPrompt() {
        begin();
        out_ += "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"";
        const uint64_t words = rng_.between(4, 60);
        for (uint64_t i = 0; i < words; ++i) (out_ += rng_.pick(kWords)) += (i % 13 == 12 ? "\\n" : " ");
        out_ += "\"}";
        end(rng_.between(5'000, 600'000));
    }

    void toolResult(const std::string& toolUseId, const char* tool) {
        begin();
        out_ += "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" + toolUseId +
                "\",\"type\":\"tool_result\",\"content\":\"";
        const size_t start = out_.size();
        // The target is a minimum: whole pool entries are appended until it is reached, so no
        // escape sequence is cut in half. A large messageScale can bring it down to 0, which
        // leaves the content empty.
        const uint64_t target = longOne() ? longLineBytes : rng_.spread(300, 48'000) / messageScale;
        while (out_.size() - start < target) out_ += pool_[rng_.below(pool_.size())];
        const size_t length = out_.size() - start;
        summary_.toolResultBytes += length;
        out_ += "\",\"is_error\":false}]},\"toolUseResult\":";
        if (std::string_view(tool) == "Bash" && rng_.chance(0.5)) {
            // Claude Code repeats a command's output in toolUseResult.
            out_ += "{\"stdout\":\"";
            // start is an offset, not a pointer, so it stays valid when the buffer reallocates,
            // and std::string allows appending a part of itself. The copy is already escaped and
            // counts towards toolResultBytes a second time.
            out_.append(out_, start, length);
            summary_.toolResultBytes += length;
            out_ += "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}";
        } else {
            out_ += "{\"type\":\"text\",\"numLines\":" + std::to_string(rng_.between(1, 900)) + "}";
        }
        end(rng_.between(300, 30'000));
    }

    // One assistant message: partial lines (null stop reason, smaller output
    // count) and the final line. Returns the tool it calls, if any.
    const char* assistantMessage() {
        const std::string id = "msg_01" + base62(rng_, 22);
        const std::string requestId = "req_011C" + base62(rng_, 20);
        // The conditional yields a temporary string in both cases, and binding it to a const
        // reference keeps it alive for the whole function.
        const std::string& messageModel = rng_.chance(0.1) ? std::string("claude-3-5-haiku-20241022") : model;
        const int64_t input = static_cast<int64_t>(rng_.spread(1, 400));
        const int64_t cacheCreation = rng_.chance(0.3) ? 0 : static_cast<int64_t>(rng_.spread(100, 30'000));
        const int64_t cacheRead = static_cast<int64_t>(rng_.spread(2'000, 180'000));
        const int64_t output = static_cast<int64_t>(rng_.spread(2, 4'000));
        const char* stop = rng_.pick(kStopReasons);
        const bool callsTool = std::string_view(stop) == "tool_use";
        const char* tool = callsTool ? rng_.pick(kTools) : nullptr;
        const uint64_t partials = rng_.between(1, 3);
        // The number is the count of keys usage() writes: 7 for old versions, otherwise 10, or 11
        // in a quarter of the messages.
        const int layout = oldLayout ? 7 : (rng_.chance(0.25) ? 11 : 10);
        const bool escapedKey = rng_.chance(0.002);
        const bool unknownKey = rng_.chance(0.002);
        // Writes partials + 1 lines, 2 to 4, that share the message id, request id and input
        // counts. Content, output count and timestamp differ from line to line.
        for (uint64_t k = 0; k <= partials; ++k) {
            const bool final = k == partials;
            // Partial counts rise but stay below the final one. With output 1'000 and two partials
            // they are 250 and 500, then 1'000. The floor of 1 covers small totals, where 2 * 1 /
            // 5 would give 0.
            const int64_t out =
                final ? output
                      : std::max<int64_t>(1, output * static_cast<int64_t>(k + 1) / static_cast<int64_t>(partials + 2));
            begin();
            out_ += "\"message\":{\"id\":\"" + id + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"" +
                    messageModel + "\",\"content\":[";
            // The tool call appears on the final line only; partial lines carry text.
            if (final && callsTool)
                toolUse(tool);
            else
                textBlock();
            out_ += "],\"stop_reason\":";
            out_ += final ? "\"" + std::string(stop) + "\"" : std::string("null");
            out_ += ",\"stop_sequence\":null,";
            out_ += final && escapedKey ? "\"\\u0075sage\":" : "\"usage\":";
            usage(layout, input, cacheCreation, cacheRead, out, final && unknownKey);
            out_ += "},\"requestId\":\"" + requestId + "\",\"type\":\"assistant\"";
            if (!effort.empty()) out_ += ",\"effort\":\"" + effort + "\"";
            end(rng_.between(200, 20'000));
        }
        return tool;
    }

    // Unlike assistantMessage() this writes one line with a UUID as message id, no requestId and
    // zero token counts.
    void syntheticMessage() {
        begin();
        out_ += "\"message\":{\"id\":\"" + uuid(rng_) +
                "\",\"container\":null,\"model\":\"<synthetic>\",\"role\":\"assistant\",\"stop_reason\":"
                "\"stop_sequence\",\"stop_sequence\":\"\",\"type\":\"message\",\"usage\":{\"input_tokens\":0,"
                "\"output_tokens\":0,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,"
                "\"server_tool_use\":{\"web_search_requests\":0},\"service_tier\":null,\"cache_creation\":{"
                "\"ephemeral_1h_input_tokens\":0,\"ephemeral_5m_input_tokens\":0}},\"content\":[{\"type\":\"text\","
                "\"text\":\"API Error: Request was aborted.\"}]},\"type\":\"assistant\",\"isApiErrorMessage\":true";
        end(1'000);
    }

    void systemLine() {
        begin();
        out_ +=
            "\"type\":\"system\",\"subtype\":\"informational\",\"content\":\"Conversation compacted\","
            "\"level\":\"info\"";
        end(1'000);
    }

    // These lines are valid JSON but carry no transcript fields. They bypass begin() and end(), so
    // the next real line still links to the previous real one.
    void strayLine() {
        static constexpr const char* strays[] = {"[]", "\"stray text\"", "42", "null", "{}"};
        out_ += rng_.pick(strays);
        out_ += '\n';
        ++summary_.lines;
    }

    // The file ends in the middle of a line, as when Claude Code is still writing.
    void truncatedLine() {
        const size_t start = out_.size();
        assistantMessage();
        // Writes a whole message first, then keeps a third of its bytes. The cut can fall inside
        // the first line or a later one.
        size_t cut = start + (out_.size() - start) / 3;
        if (out_[cut - 1] == '\n') ++cut;  // keep a partial line, however short
        // assistantMessage() has counted its lines already, so the newlines about to be dropped
        // are taken off and the partial line is added. With three lines and a cut in the first,
        // that is 3 - 3 + 1 = 1.
        summary_.lines -= static_cast<uint64_t>(std::count(out_.begin() + static_cast<long>(cut), out_.end(), '\n'));
        out_.resize(cut);
        ++summary_.lines;
    }

private:
    // Whether this one is long; draws nothing unless long lines were asked
    // for, so the usual corpus stays the same.
    bool longOne() { return longLineBytes > 0 && rng_.chance(0.05); }

    // Opens the object and leaves a trailing comma, so the caller must add at least one field and
    // then call end(), which closes it.
    void begin() {
        out_ += "{\"parentUuid\":";
        out_ += parent_.empty() ? "null" : "\"" + parent_ + "\"";
        out_ += sidechain ? ",\"isSidechain\":true" : ",\"isSidechain\":false";
        out_ += ",\"userType\":\"external\",\"cwd\":\"" + cwd + "\",\"sessionId\":\"" + sessionId +
                "\",\"version\":\"" + version + "\",\"gitBranch\":\"" + branch + "\",";
    }

    // The clock moves before the timestamp is taken, and the new uuid becomes the parent of the
    // next line begun by this writer.
    void end(uint64_t advanceMillis) {
        parent_ = uuid(rng_);
        now += static_cast<int64_t>(advanceMillis);
        out_ += ",\"uuid\":\"" + parent_ + "\",\"timestamp\":\"" + timestamp(now) + "\"}\n";
        ++summary_.lines;
    }

    void textBlock() {
        out_ += "{\"type\":\"text\",\"text\":\"";
        // The floor of 1 keeps the text from being empty when messageScale exceeds the drawn
        // length.
        const uint64_t words = std::max<uint64_t>(1, rng_.spread(8, 400) / messageScale);
        for (uint64_t i = 0; i < words; ++i) {
            out_ += rng_.pick(kWords);
            // The sentence end wins when both rules match, as at i = 84, where 84 % 17 is 16 and
            // 84 % 5 is 4.
            out_ += i % 17 == 16 ? ".\\n\\n" : (i % 5 == 4 ? " `" + std::string(rng_.pick(kIdentifiers)) + "` " : " ");
        }
        out_ += "\"}";
    }

    void toolUse(const char* tool) {
        out_ +=
            "{\"type\":\"tool_use\",\"id\":\"toolu_01" + base62(rng_, 22) + "\",\"name\":\"" + tool + "\",\"input\":{";
        const std::string_view name = tool;
        if (name == "Bash") {
            out_ += "\"command\":\"npm test -- " + std::string(rng_.pick(kWords)) + "\",\"description\":\"Run the " +
                    rng_.pick(kWords) + " tests\"";
        } else if (name == "Edit" || name == "Write") {
            out_ += "\"file_path\":\"" + cwd + "/src/" + rng_.pick(kIdentifiers) + ".ts\",\"new_string\":\"";
            const size_t start = out_.size();
            // A long edit makes the line that also carries the usage object long, as toolUse()
            // runs on the final assistant line.
            if (longOne()) {
                while (out_.size() - start < longLineBytes) out_ += pool_[rng_.below(pool_.size())];
            } else {
                const uint64_t lines = std::max<uint64_t>(1, rng_.spread(2, 120) / messageScale);
                for (uint64_t i = 0; i < lines; ++i) out_ += pool_[rng_.below(pool_.size())];
            }
            out_ += "\"";
        } else {
            out_ += "\"pattern\":\"" + std::string(rng_.pick(kIdentifiers)) + "\",\"path\":\"" + cwd + "\"";
        }
        out_ += "}}";
    }

    void usage(int layout, int64_t input, int64_t cacheCreation, int64_t cacheRead, int64_t output, bool extraKey) {
        // The one-hour part is split off the total and the five-minute part gets the rest, so the
        // two add up to cacheCreation despite the rounding: 100 becomes 67 and 33.
        const int64_t oneHour = rng_.chance(0.2) ? cacheCreation / 3 : 0;
        char text[512];
        std::snprintf(text, sizeof text,
                      "{\"input_tokens\":%lld,\"cache_creation_input_tokens\":%lld,\"cache_read_input_tokens\":%lld,"
                      "\"cache_creation\":{\"ephemeral_5m_input_tokens\":%lld,\"ephemeral_1h_input_tokens\":%lld},"
                      "\"output_tokens\":%lld,\"service_tier\":\"standard\"",
                      static_cast<long long>(input), static_cast<long long>(cacheCreation),
                      static_cast<long long>(cacheRead), static_cast<long long>(cacheCreation - oneHour),
                      static_cast<long long>(oneHour), static_cast<long long>(output));
        out_ += text;
        out_ += ",\"inference_geo\":\"\"";
        // The snprintf above and inference_geo give seven keys; this block adds server_tool_use,
        // speed and iterations to make ten.
        if (layout != 7) {
            out_ += ",\"server_tool_use\":{\"web_search_requests\":0,\"web_fetch_requests\":0},\"speed\":\"standard\"";
            out_ += ",\"iterations\":[";
            if (rng_.chance(0.15)) {
                // Per-iteration counts add up to the totals, except now and then.
                const int64_t firstInput = input / 2, firstOutput = output / 3;
                // A drift of 1 makes the input counts miss the total by one. Without it, an input
                // of 101 splits into 50 and 51.
                const int64_t drift = rng_.chance(0.02) ? 1 : 0;
                std::snprintf(text, sizeof text,
                              "{\"input_tokens\":%lld,\"output_tokens\":%lld},{\"input_tokens\":%lld,"
                              "\"output_tokens\":%lld}",
                              static_cast<long long>(firstInput), static_cast<long long>(firstOutput),
                              static_cast<long long>(input - firstInput + drift),
                              static_cast<long long>(output - firstOutput));
                out_ += text;
            }
            out_ += "]";
        }
        if (layout == 11) out_ += ",\"output_tokens_details\":{\"thinking_tokens\":" + std::to_string(output / 4) + "}";
        if (extraKey) out_ += ",\"cache_creation_tokens_details\":{}";
        out_ += "}";
    }

    Rng& rng_;
    const std::vector<std::string>& pool_;
    std::string& out_;
    Summary& summary_;
    // The uuid of the last line closed by end(); while empty, begin() writes null.
    std::string parent_;
};

}  // namespace

bool isValidDay(const std::string& day) {
    int64_t ignored = 0;
    return parseDay(day, ignored);
}

Summary generate(const std::string& configDir, const Options& options) {
    int64_t endDay = 0;
    // Checked before any folder is created, so a bad date leaves the disk untouched.
    if (!parseDay(options.endDay, endDay)) throw std::invalid_argument("invalid end day: " + options.endDay);
    // The multiplier is odd, so with 64-bit wraparound distinct seeds give distinct starting
    // states.
    Rng rng(options.seed * 0x2545F4914F6CDD1Dull + 0x1234567);
    const std::vector<std::string> pool = makeOutputPool(rng);

    // Between 3 and 24 projects, more for bigger corpora, of uneven weight.
    uint64_t projectCount = 3;
    while (projectCount < 24 && (uint64_t{200'000} << (projectCount - 3) / 2) < options.bytes) ++projectCount;
    std::vector<Project> projects;
    uint64_t totalWeight = 0;
    // The size threshold above doubles with every second project: 2'000'000 bytes give 11
    // projects, because 200'000 << 4 is the first value not below it.
    for (uint64_t i = 0; i < projectCount; ++i) {
        const std::string name = kProjectNames[i];
        // The first project weighs 1'000 to 1'399 and a 24th would weigh 41 to 440, so early names
        // get most sessions but no weight is 0.
        const uint64_t weight = 1000 / (i + 1) + rng.below(400);
        projects.push_back({name, "/Users/demo/code/" + name, "-Users-demo-code-" + name, weight});
        totalWeight += weight;
    }

    const std::string projectsDir = files::join(configDir, "projects");
    const uint64_t largestSession = std::clamp<uint64_t>(options.bytes / 12, 16'000, 12'000'000);
    Summary summary;
    std::string text;
    // Each pass writes a file that is not empty, so the loop ends; a budget of 0 writes nothing.
    while (summary.bytes < options.bytes) {
        // Weighted choice: with weights 1'200 and 700, ticket 1'500 passes the first project,
        // drops to 300 and lands on the second.
        uint64_t ticket = rng.below(totalWeight);
        const Project* project = &projects.front();
        for (const Project& p : projects) {
            if (ticket < p.weight) {
                project = &p;
                break;
            }
            ticket -= p.weight;
        }
        const uint64_t dayIndex = rng.below(30);  // 0 is the end day
        // Spreads the ten versions over the 30 days: the oldest day (29) gives index 0, the end
        // day 290 / 30 = 9. The nine oldest days get indexes below 3.
        const uint64_t versionIndex = (29 - dayIndex) * std::size(kVersions) / 30;

        text.clear();
        SessionWriter session(rng, pool, text, summary);
        session.sessionId = uuid(rng);
        session.cwd = project->cwd;
        // About one session in ten runs one version behind. chance() comes first in the condition,
        // so the draw happens even at index 0.
        session.version = kVersions[rng.chance(0.1) && versionIndex > 0 ? versionIndex - 1 : versionIndex];
        session.oldLayout = versionIndex < 3;
        session.model = rng.pick(kModels);
        session.messageScale = std::max<uint64_t>(1, options.messageScale);
        session.longLineBytes = options.longLineBytes;
        session.branch = rng.chance(0.7) ? "main" : "feature/" + std::string(rng.pick(kWords));
        if (rng.chance(0.15)) session.effort = rng.pick(kEfforts);
        // Starts between 06:00 and 18:00 UTC on the chosen day; end() moves the clock on from
        // there.
        session.now = (endDay - static_cast<int64_t>(dayIndex)) * 86'400'000 +
                      static_cast<int64_t>(rng.between(6 * 3'600'000, 18 * 3'600'000));
        const bool withSubagent = rng.chance(0.05);
        const bool truncated = rng.chance(0.02);
        // The loop condition guarantees that summary.bytes is below the budget here, so the
        // subtraction cannot wrap.
        const uint64_t target = std::min(rng.spread(4'000, largestSession), options.bytes - summary.bytes);

        if (rng.chance(0.3)) session.summaryLine();
        bool movedIntoSubfolder = false;
        while (text.size() < target) {
            if (!movedIntoSubfolder && rng.chance(0.004)) {
                // Later lines carry the new folder, but the file still goes to the folder of the
                // project it started in.
                session.cwd += "/packages/web";  // the user cd'ed inside the session
                movedIntoSubfolder = true;
            }
            session.userPrompt();
            const uint64_t steps = rng.between(1, 6);
            for (uint64_t s = 0; s < steps && text.size() < target; ++s) {
                if (rng.chance(0.004)) session.syntheticMessage();
                if (rng.chance(0.002)) session.strayLine();
                if (rng.chance(0.02)) session.systemLine();
                if (const char* tool = session.assistantMessage())
                    session.toolResult("toolu_01" + base62(rng, 22), tool);
            }
        }
        // Must come last, since text added after the cut would join the broken line.
        if (truncated) session.truncatedLine();

        const std::string folder = files::join(projectsDir, project->folder);
        files::createDirectories(folder, 0755);
        writeFile(files::join(folder, session.sessionId + ".jsonl"), text);
        summary.files += 1;
        summary.bytes += text.size();

        // The session file may have used up the budget; without this test the subtraction for
        // agentTarget could wrap.
        if (withSubagent && summary.bytes < options.bytes) {
            // Reuses the buffer that session also refers to. Its contents are on disk by now, and
            // from here on only the fields of session are read.
            text.clear();
            SessionWriter agent(rng, pool, text, summary);
            agent.sessionId = session.sessionId;
            agent.cwd = project->cwd;
            agent.version = session.version;
            agent.oldLayout = session.oldLayout;
            agent.model = session.model;
            agent.messageScale = session.messageScale;
            agent.longLineBytes = session.longLineBytes;
            agent.branch = session.branch;
            agent.sidechain = true;
            // Starts ten minutes before the clock value at which the parent session stopped.
            agent.now = session.now - 600'000;
            // About a quarter of the parent's target; the + 1 keeps it above 0, so the loop below
            // runs at least once.
            const uint64_t agentTarget = std::min<uint64_t>(target / 4 + 1, options.bytes - summary.bytes);
            while (text.size() < agentTarget) {
                agent.userPrompt();
                if (const char* tool = agent.assistantMessage()) agent.toolResult("toolu_01" + base62(rng, 22), tool);
            }
            const std::string subfolder = files::join(files::join(folder, session.sessionId), "subagents");
            files::createDirectories(subfolder, 0755);
            writeFile(files::join(subfolder, "agent-" + base62(rng, 8) + ".jsonl"), text);
            summary.files += 1;
            summary.bytes += text.size();
        }
    }
    return summary;
}

}  // namespace corvane::corpus
