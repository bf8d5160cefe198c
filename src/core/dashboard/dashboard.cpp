/*
 * Turns a user's standing and the local agent state into the text screens of the me, status and
 * watch commands. A render method collects finished lines in a vector and joins them with line
 * feeds, so a new row is one more push_back. Column texts are padded first and wrapped in colour
 * codes afterwards, which keeps the escape bytes out of the width count. The palette is chosen by
 * the colour flag set at construction and holds empty strings when colour is off. The model table
 * and the linked line share the same family grouping, and agentSummary settles the facts that
 * agentLine puts into words.
 */
#include "core/dashboard/dashboard.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/dashboard/compact_format.hpp"
#include "core/platform/text_pieces.hpp"
#include "core/platform/text_width.hpp"
#include "core/protocol/text.hpp"

namespace corvane {

// The escape sequences a screen may use. palette() fills this by position, so the member order
// here must match the order of its initialisers; a swap would compile and show wrong colours.
struct Dashboard::Palette {
    const char* bold;
    const char* reset;
    const char* grey;
    const char* orange;
    const char* green;
    const char* red;
};

namespace {

const char* const kUp = "\u25B2";
const char* const kDown = "\u25BC";
const char* const kBlock = "\u2588";
const char* const kDot = "\u00B7";
const char* const kEmDash = "\u2014";

// The columns a terminal gives the text, so that the padded columns line up
// whatever the names hold.
size_t displayLength(std::string_view text) { return displayWidth(text); }

// Text already as wide as the column is returned whole, not cut, so a long value pushes the rest
// of its row to the right. The test also keeps width - length from wrapping around, since both are
// unsigned. "today" in a column of 12 gets 7 spaces.
std::string padRight(const std::string& text, size_t width) {
    const size_t length = displayLength(text);
    return length >= width ? text : text + std::string(width - length, ' ');
}

std::string padLeft(const std::string& text, size_t width) {
    const size_t length = displayLength(text);
    return length >= width ? text : std::string(width - length, ' ') + text;
}

std::string joined(const std::vector<std::string>& lines, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

std::string lowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// substr shortens its count to what the text holds, so a text shorter than the prefix simply
// compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return startsWith(text, p); });
}

// Whole-number text of a finite double's magnitude, truncated toward zero;
// exact for every finite value, so no conversion to a narrower type is needed.
std::string wholeMagnitude(double value) {
    // The largest double has 309 digits before the point, so 400 bytes hold every finite value and
    // the terminator.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(std::trunc(value)));
    return buffer;
}

}  // namespace

// The match is exact, case included: "Always" gives nothing.
std::optional<Dashboard::ColorChoice> Dashboard::colorChoice(std::string_view word) {
    if (word == "auto") return ColorChoice::automatic;
    if (word == "always") return ColorChoice::always;
    if (word == "never") return ColorChoice::never;
    return std::nullopt;
}

bool Dashboard::colorWanted(ColorChoice choice, const Environment& environment, bool terminal) {
    // An explicit choice returns before the environment is read, so "always" wins over NO_COLOR
    // and over output that is not a terminal.
    if (choice != ColorChoice::automatic) return choice == ColorChoice::always;
    if (const auto noColor = environment.variable("NO_COLOR"); noColor && !noColor->empty()) return false;
    // An unset TERM differs from "dumb", so it does not switch colour off.
    return terminal && environment.variable("TERM") != "dumb";
}

// Whether standard output is a terminal is asked once, here; the screens then keep that answer for
// the life of the object.
Dashboard::Dashboard(std::optional<bool> color, ProcessProbe isWriterAlive)
    : color_(color.value_or(::isatty(STDOUT_FILENO) == 1)), isWriterAlive_(std::move(isWriterAlive)) {}

// Both tables are static, so the reference outlives the call. With the plain table the same
// concatenations yield uncoloured text, and callers need no branch on colour.
const Dashboard::Palette& Dashboard::palette() const {
    static constexpr Palette colours{"\x1b[1m", "\x1b[0m", "\x1b[38;5;245m", "\x1b[38;5;208m", "\x1b[32m", "\x1b[31m"};
    static constexpr Palette plain{"", "", "", "", "", ""};
    return color_ ? colours : plain;
}

// Gives the arrow and size of a change, with its own two leading spaces so that tokenRow can
// append it directly. A change smaller than one whole unit gives nothing: 0.9 is dropped, while
// -12.7 as a percentage gives a down arrow and "12% vs last".
std::string Dashboard::trendSuffix(double value, bool percent) const {
    // A value that is not a number, or infinite, says nothing about the
    // direction or size of a change: no suffix, as for no change at all.
    if (!std::isfinite(value) || std::trunc(value) == 0) return {};
    const Palette& p = palette();
    std::string out = "  ";
    out += value > 0 ? std::string(p.green) + kUp : std::string(p.red) + kDown;
    out += ' ';
    // The arrow already tells the direction, so both forms print the magnitude. Percentages are
    // cut to whole numbers; token counts are rounded by the compact form, so -1500 reads "2K vs
    // yesterday".
    out += percent ? wholeMagnitude(value) + "% vs last" : CompactFormat::tokens(std::fabs(value)) + " vs yesterday";
    out += p.reset;
    return out;
}

// The label takes 12 columns and the count 8, aligned right. The suffix comes last because its
// length varies and nothing after it has to line up.
std::string Dashboard::tokenRow(const std::string& label, const std::string& suffix, double tokens, double usd) const {
    const Palette& p = palette();
    return "  " + padRight(label, 12) + p.bold + padLeft(CompactFormat::tokens(tokens), 8) + p.reset + "  " + p.grey +
           CompactFormat::usd(usd) + p.reset + suffix;
}

std::string Dashboard::renderMe(const MeResponse& me) const {
    const Palette& p = palette();
    std::vector<std::string> lines;

    std::string header = std::string("  ") + p.bold + "@" + terminalSafe(me.handle) + p.reset + p.grey + "   " + kDot +
                         "  rank " + p.reset;
    // The namespace must be spelled out for the player count: inside the class, plain grouped
    // finds the static member that sums model shares and hides the free function that sets the
    // commas.
    if (me.rank)
        header += std::string(p.orange) + std::to_string(*me.rank) + p.reset + p.grey + " of " +
                  corvane::grouped(me.totalPlayers);
    else
        header += std::string(p.grey) + "unranked";
    // Both branches leave grey switched on, so this reset ends it before the weekly change or the
    // end of the line.
    header += p.reset;
    if (me.weekRank && me.weekRank->delta && *me.weekRank->delta != 0) {
        const int64_t delta = *me.weekRank->delta;
        // Negating the smallest int64 would overflow, so the subtraction is done unsigned: -3
        // gives 3, and the smallest value gives 9223372036854775808.
        const uint64_t magnitude = delta < 0 ? 0 - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
        header += std::string(p.grey) + "   " + kDot + p.reset + "  " +
                  (delta > 0 ? std::string(p.green) + kUp : std::string(p.red) + kDown) + " " +
                  std::to_string(magnitude) + " this week" + p.reset;
    }
    lines.push_back(header);
    lines.emplace_back();

    lines.push_back(tokenRow("today", trendSuffix(me.tokens.vsYesterday, false), me.tokens.today, me.spendUsd.today));
    // The weekly percentage may be absent, and then the row has no trend, just as the all-time row
    // has none.
    lines.push_back(tokenRow("this week", me.tokens.weekVsLastPct ? trendSuffix(*me.tokens.weekVsLastPct, true) : "",
                             me.tokens.week, me.spendUsd.week));
    lines.push_back(tokenRow("all time", "", me.tokens.allTime, me.spendUsd.allTime));

    std::string streak = "  " + padRight("streak", 12) + p.bold + std::to_string(me.streakDays) + " days" + p.reset;
    // A best of 0 is excluded, otherwise a user with no streak at all would be praised for
    // matching it.
    if (me.streakBest && *me.streakBest > 0 && *me.streakBest == me.streakDays)
        streak += std::string("  ") + p.grey + "personal best" + p.reset;
    lines.push_back(streak);

    const std::vector<FamilyShare> families = grouped(me.byModel);
    if (!families.empty()) {
        // 8 is the width of the heading "by model"; longer family names widen the column for all
        // rows.
        size_t width = 8;
        for (const auto& f : families) width = std::max(width, displayLength(f.family));
        lines.emplace_back();
        // The blank 12 columns stand above the bars. These widths must stay equal to those of the
        // rows built below, or the headings drift away from their numbers.
        lines.push_back("  " + std::string(p.grey) + padRight("by model", width) + "  " + std::string(12, ' ') + "  " +
                        padLeft("today", 8) + "  " + "all time" + "      spend" + p.reset);
        // Starting at 0 means negative counts cannot become the scale, and std::max keeps its
        // first argument when the second is NaN, so a NaN count is passed over.
        double largest = 0;
        for (const auto& f : families) largest = std::max(largest, f.today);
        for (const auto& f : families) {
            size_t blocks = 0;
            if (largest > 0) {
                // The largest family's share is 1 even when it is infinite;
                // clamped while still a double, so that nothing converts out of range.
                const double share = f.today == largest ? 1.0 : f.today / largest;
                // A full bar is 12 blocks, and adding 0.5 before truncating rounds to the nearest.
                // With a largest of 1000, a count of 300 gives 0.3 * 12 + 0.5 = 4.1, so 4 blocks.
                // Negative shares are clamped to 0.
                const double n = std::trunc(std::clamp(share * 12 + 0.5, 0.0, 12.0));
                // A NaN count passes through the clamp unchanged, and converting it to an integer
                // would be undefined, so it gets no blocks.
                blocks = std::isnan(n) ? 0 : static_cast<size_t>(n);
                // A small but real use still shows: 10 out of 1000 computes to 0.62, truncates to
                // 0 and is raised to one block.
                if (f.today > 0) blocks = std::max<size_t>(blocks, 1);
            }
            std::string bar;
            for (size_t i = 0; i < blocks; ++i) bar += kBlock;
            lines.push_back("  " + padRight(f.family, width) + "  " + padRight(bar, 12) + "  " +
                            padLeft(CompactFormat::tokens(f.today), 8) + "  " +
                            padLeft(CompactFormat::tokens(f.tokens), 8) + "      " + p.grey +
                            CompactFormat::usd(f.spendUsd) + p.reset);
        }
    }
    return joined(lines, "\n");
}

// The order of the tests decides the answer. A live looping process comes first, so its pid is
// shown even when the service is loaded too; the service comes next and overrides a missing state,
// a one-shot state or a dead pid. Only then does a looping mode mean stopped. With mode "watch"
// and dead pid 412 the result is stopped with pid 412, or running without a pid if the service is
// loaded.
Dashboard::AgentSummary Dashboard::agentSummary(const std::optional<AgentState>& state,
                                                const StatusExtras& extras) const {
    using Kind = AgentSummary::Kind;
    const bool looping = state && (state->mode == "run" || state->mode == "watch");
    // The pid test stands before the probe, so the probe is not asked about zero or negative pids.
    if (looping && state->pid >= 1 && isWriterAlive_(state->pid, state->startedAt))
        return {Kind::running, state->pid, false, state->intervalSeconds};
    if (extras.serviceRunning) return {Kind::running, std::nullopt, true, extras.serviceInterval};
    if (!state) return {};
    if (looping) return {Kind::stopped, state->pid};
    return {Kind::idle};
}

const char* Dashboard::word(AgentSummary::Kind kind) {
    // With no default label, a compiler can warn when a new kind is added without a word.
    switch (kind) {
        case AgentSummary::Kind::running: return "running";
        case AgentSummary::Kind::stopped: return "stopped";
        case AgentSummary::Kind::idle: return "idle";
        case AgentSummary::Kind::neverRun: break;
    }
    return "neverRun";
}

// Reads agent.pid without a check in two places, relying on agentSummary to set it for stopped,
// and for running unless backgroundService is true. A new path there must keep that rule.
std::string Dashboard::agentLine(const std::optional<AgentState>& state, const StatusExtras& extras) const {
    const Palette& p = palette();
    const AgentSummary agent = agentSummary(state, extras);
    switch (agent.kind) {
        case AgentSummary::Kind::neverRun: return std::string(p.grey) + "never run" + p.reset;
        case AgentSummary::Kind::stopped:
            return std::string(p.red) + "stopped" + p.reset + "   last pid " + std::to_string(*agent.pid) +
                   " is no longer running";
        case AgentSummary::Kind::idle: return "idle      last run was a one-shot sync";
        case AgentSummary::Kind::running: break;
    }
    // Empty when the interval is unknown. The service form then leaves the phrase out, while the
    // pid form says "pushes on demand".
    const std::string pushes =
        agent.intervalSeconds ? "pushes " + CompactFormat::cadence(*agent.intervalSeconds) : std::string();
    if (agent.backgroundService)
        return std::string(p.green) + "running" + p.reset + "   as the background service" +
               (pushes.empty() ? std::string() : ", " + pushes);
    return std::string(p.green) + "running" + p.reset + "   pid " + std::to_string(*agent.pid) + ", " +
           (pushes.empty() ? std::string("pushes on demand") : pushes);
}

std::string Dashboard::renderStatus(const std::optional<AgentState>& state, const std::optional<MeResponse>& me,
                                    SystemTime now) const {
    return renderStatus(state, me, now, StatusExtras{});
}

// Builds the rows in a fixed order: agent, linked, last push, visibility, with reason, queued and
// warning added only when they apply. A missing standing or state still gives its row, filled with
// a dash, "never" or "never run".
std::string Dashboard::renderStatus(const std::optional<AgentState>& state, const std::optional<MeResponse>& me,
                                    SystemTime now, const StatusExtras& extras) const {
    const Palette& p = palette();
    const auto line = [](const char* label, const std::string& value) { return "  " + padRight(label, 12) + value; };
    std::vector<std::string> lines;

    lines.push_back(line("agent", agentLine(state, extras)));

    std::string linked = kEmDash;
    // The account problem is shown only without a standing; when there is one, the families
    // replace the whole text.
    if (!me && extras.accountProblem) linked += "  " + *extras.accountProblem;
    if (me) linked = joined(linkedFamilies(*me), std::string(" ") + kDot + " ");
    lines.push_back(line("linked", linked));

    std::string lastPush = "never";
    if (state && state->lastSyncAt) {
        lastPush = CompactFormat::age(*state->lastSyncAt, now);
        if (!lastPushOk(*state)) lastPush += std::string("  ") + kDot + "  " + p.red + "FAILED" + p.reset;
        lastPush += std::string("  ") + kDot + "  counts only, no prompt data";
    }
    lines.push_back(line("last push", lastPush));
    // A recorded failure means the upload or the heartbeat is false. An absent upload result does
    // not equal false, so the heartbeat is then named; if both failed, the upload is. The reason
    // is made terminal-safe before it is shortened, so the limit of 96 applies to the text that is
    // printed.
    if (state) {
        // Under the last push: why it failed, and what waits for the next one.
        if (const auto failure = lastPushFailure(*state))
            lines.push_back(line("reason", std::string(state->lastSyncOk == false ? "upload" : "heartbeat") +
                                               " failed: " + shortenedToWidth(terminalSafe(*failure), 96)));
        // An absent, zero or negative count gives no row.
        if (const int64_t queued = state->queuedSubmissions.value_or(0); queued > 0)
            lines.push_back(line("queued", std::to_string(queued) +
                                               (queued == 1 ? " submission waits" : " submissions wait") +
                                               " for the next push"));
    }

    std::string visibility = kEmDash;
    if (me) {
        // "private" stands for a standing that gives no visibility; the dash is kept for no
        // standing at all.
        visibility = me->visibility ? terminalSafe(*me->visibility) : "private";
        if (me->crew && !me->crew->slug.empty())
            visibility += std::string("   ") + kDot + "  crew: " + terminalSafe(me->crew->slug);
    }
    lines.push_back(line("visibility", visibility));

    // This check guarantees that both the loss and its time are present, which the two
    // dereferences below depend on.
    if (state && warnsOfDroppedSubmissions(*state)) {
        const int64_t loss = *state->lastPruneLoss;
        lines.push_back(line("warning", std::to_string(loss) + " queued submission" + (loss == 1 ? "" : "s") +
                                            " dropped " + CompactFormat::age(*state->lastPruneAt, now) + " " + kEmDash +
                                            " that data was never uploaded"));
    }
    return joined(lines, "\n");
}

// Keeps the order of grouped(), so the family used most today comes first.
std::vector<std::string> Dashboard::linkedFamilies(const MeResponse& me) {
    std::vector<std::string> names;
    for (const auto& f : grouped(me.byModel)) names.push_back(f.family);
    if (names.empty()) names.emplace_back("claude");
    return names;
}

bool Dashboard::lastPushOk(const AgentState& state) {
    // A result that was not recorded counts as success; only an explicit false makes the push a
    // failure.
    return state.lastSyncOk.value_or(true) && state.lastHeartbeatOk.value_or(true);
}

bool Dashboard::warnsOfDroppedSubmissions(const AgentState& state) {
    return state.lastPruneLoss && *state.lastPruneLoss > 0 && state.lastPruneAt;
}

std::optional<std::string> Dashboard::lastPushFailure(const AgentState& state) {
    // Without a sync time the screen says "never", so a stored reason is held back to keep the
    // rows consistent.
    if (!state.lastSyncAt || lastPushOk(state) || !state.lastFailure || state.lastFailure->empty()) return std::nullopt;
    return state.lastFailure;
}

std::string Dashboard::renderWatch(const std::string& progName, const MeResponse& me, SystemTime syncedAt,
                                   SystemTime now) const {
    return progName + " watch   synced " + CompactFormat::age(syncedAt, now) + "\n\n" + renderMe(me);
}

// Reduces a model name to its family by prefix, after trimming, lower-casing and dropping
// everything up to the last slash. Lower-casing must come first because the prefixes are written
// in lower case. "openai/GPT-4o" becomes "gpt-4o" and gives "gpt4"; a name no rule knows is its
// own family.
std::string Dashboard::family(std::string_view model) {
    std::string name = lowercased(text::trim(model, text::blanksAndTabs));
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    name = terminalSafe(name);

    if (name.empty() || name == "unknown") return name;
    if (startsWith(name, "claude")) return "claude";
    if (startsWith(name, "gemini")) return "gemini";
    if (startsWith(name, "grok")) return "grok";
    // The numbered families must be tested before the general "gpt" prefix, which would swallow
    // them; "gpt-3.5" falls through to it.
    if (startsWithAny(name, {"gpt5", "gpt-5"})) return "gpt5";
    if (startsWithAny(name, {"gpt-4", "gpt4"})) return "gpt4";
    if (startsWithAny(name, {"gpt", "chatgpt", "o1", "o3", "o4"})) return "gpt";
    if (startsWithAny(name, {"llama", "meta-llama"})) return "llama";
    // Matched anywhere in the name, but only after the prefixes above: "github-copilot" gives
    // "copilot", while "gpt-4-copilot" has already become "gpt4".
    if (name.find("copilot") != std::string::npos) return "copilot";
    if (startsWith(name, "deepseek")) return "deepseek";
    if (startsWithAny(name, {"mistral", "codestral", "mixtral"})) return "mistral";
    return name;
}

// Adds up the shares in a map keyed by family, where a first look-up creates a row of zeros, then
// sorts the rows. Families equal in both counts stay in the map's order by name, because the sort
// is stable, so the same data gives the same screen.
std::vector<Dashboard::FamilyShare> Dashboard::grouped(const std::vector<MeResponse::ModelShare>& byModel) {
    std::map<std::string, FamilyShare> sums;
    for (const auto& share : byModel) {
        const std::string name = family(share.model);
        FamilyShare& sum = sums[name];
        sum.family = name;
        sum.today += share.today.value_or(0);
        sum.tokens += share.tokens;
        sum.spendUsd += share.spendUsd;
    }
    std::vector<FamilyShare> out;
    out.reserve(sums.size());
    for (auto& [name, sum] : sums) out.push_back(std::move(sum));
    // A NaN sum (infinities of both signs) sorts last, keeping the order strict.
    const auto key = [](double v) { return std::isnan(v) ? -HUGE_VAL : v; };
    std::stable_sort(out.begin(), out.end(), [&](const FamilyShare& a, const FamilyShare& b) {
        if (key(a.today) != key(b.today)) return key(a.today) > key(b.today);
        return key(a.tokens) > key(b.tokens);
    });
    return out;
}

}  // namespace corvane
