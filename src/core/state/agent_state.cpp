/*
 * Turns an AgentState into JSON and back, and keeps it in a single file whose path is fixed when
 * the store is built. Loading runs a size-limited read, a parse and decode(), and a failure in any
 * of these comes out as "no state"; saving runs encode() and hands the sorted bytes to
 * SecureFileStore. The JSON helpers report trouble by throwing, and load() is where those
 * exceptions stop. The two process checks at the end use no stored data: the caller passes in the
 * pid and start time from a loaded state.
 */
#include "core/state/agent_state.hpp"

#include <signal.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/home.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/platform/process.hpp"
#include "core/platform/utf8.hpp"
#include "core/usage/secure_file_store.hpp"

namespace corvane {

using nlohmann::json;

namespace {

SystemTime requireDate(const json& object, const char* key) {
    SystemTime date;
    if (!parseISO8601UTC(jsonio::requireString(object, key), date))
        throw DecodingError(std::string("\"") + key + "\" is not a date of the expected form.");
    return date;
}

// Absent and malformed are different here: a missing date gives nullopt, but one that is present
// and does not parse throws, so it makes load() reject the whole state.
std::optional<SystemTime> optionalDate(const json& object, const char* key) {
    const auto text = jsonio::optionalString(object, key);
    if (!text) return std::nullopt;
    SystemTime date;
    if (!parseISO8601UTC(*text, date))
        throw DecodingError(std::string("\"") + key + "\" is not a date of the expected form.");
    return date;
}

int32_t requireInt32(const json& object, const char* key) {
    const long long value = jsonio::requireInt64(object, key);
    // Checked before the cast, which would silently wrap: 4294967297 would become pid 1, and the
    // liveness checks would then ask about an unrelated process.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw DecodingError(std::string("\"") + key + "\" does not fit a 32-bit integer.");
    return static_cast<int32_t>(value);
}

// Stops at the first member that throws, so a half-filled state never reaches the caller. Keys it
// does not ask for are ignored.
AgentState decode(const json& object) {
    jsonio::requireObject(object, "agent state");
    AgentState state;
    state.pid = requireInt32(object, "pid");
    state.mode = jsonio::requireString(object, "mode");
    state.startedAt = requireDate(object, "startedAt");
    state.url = jsonio::requireString(object, "url");
    state.sharePlan = jsonio::requireBool(object, "sharePlan");
    state.intervalSeconds = jsonio::optionalNumber(object, "intervalSeconds");
    state.lastSyncAt = optionalDate(object, "lastSyncAt");
    state.lastSyncOk = jsonio::optionalBool(object, "lastSyncOk");
    state.lastHeartbeatOk = jsonio::optionalBool(object, "lastHeartbeatOk");
    // The optional counters are assigned only when present, so "not recorded" stays distinct from
    // a recorded 0.
    if (auto v = jsonio::optionalInt64(object, "lastPruneLoss")) state.lastPruneLoss = *v;
    state.lastPruneAt = optionalDate(object, "lastPruneAt");
    if (auto v = jsonio::optionalInt64(object, "rapidStarts")) state.rapidStarts = *v;
    state.lastFailure = jsonio::optionalString(object, "lastFailure");
    if (auto v = jsonio::optionalInt64(object, "queuedSubmissions")) state.queuedSubmissions = *v;
    return state;
}

// The keys must match those decode() asks for: a member added to only one of the two is lost on
// the way through the file.
json encode(const AgentState& state) {
    json o = json::object();
    o["pid"] = state.pid;
    o["mode"] = state.mode;
    o["startedAt"] = iso8601UTC(state.startedAt);
    o["url"] = state.url;
    o["sharePlan"] = state.sharePlan;
    if (state.intervalSeconds) {
        // JSON has no NaN or infinity; the encoder would write null instead.
        if (!std::isfinite(*state.intervalSeconds))
            throw Error("The agent state could not be written: intervalSeconds is not a finite number.");
        o["intervalSeconds"] = *state.intervalSeconds;
    }
    if (state.lastSyncAt) o["lastSyncAt"] = iso8601UTC(*state.lastSyncAt);
    // This tests presence, not the value: a recorded false is still written, as false.
    if (state.lastSyncOk) o["lastSyncOk"] = *state.lastSyncOk;
    if (state.lastHeartbeatOk) o["lastHeartbeatOk"] = *state.lastHeartbeatOk;
    if (state.lastPruneLoss) o["lastPruneLoss"] = *state.lastPruneLoss;
    if (state.lastPruneAt) o["lastPruneAt"] = iso8601UTC(*state.lastPruneAt);
    if (state.rapidStarts) o["rapidStarts"] = *state.rapidStarts;
    if (state.lastFailure) o["lastFailure"] = *state.lastFailure;
    if (state.queuedSubmissions) o["queuedSubmissions"] = *state.queuedSubmissions;
    return o;
}

}  // namespace

// Copies empty members too, so a value already set here is cleared when the predecessor had none.
// The writer's own identity and settings (pid, mode, startedAt, url, sharePlan, intervalSeconds)
// and rapidStarts are left alone.
void AgentState::keepOutcomeOf(const AgentState& previous) {
    lastSyncAt = previous.lastSyncAt;
    lastSyncOk = previous.lastSyncOk;
    lastHeartbeatOk = previous.lastHeartbeatOk;
    lastFailure = previous.lastFailure;
    queuedSubmissions = previous.queuedSubmissions;
    lastPruneLoss = previous.lastPruneLoss;
    lastPruneAt = previous.lastPruneAt;
}

std::string boundedFailureText(std::string_view description) {
    constexpr std::string_view ellipsis = "\u2026";
    if (description.size() <= AgentState::failureTextLimit) return std::string(description);
    // Leaves room for the three bytes of the ellipsis, so the cut starts at 297. If a three-byte
    // character begins at byte 296, byte 297 is a continuation byte and the loop steps back to
    // 296; the result is then 299 bytes instead of 300, with no split character.
    size_t end = AgentState::failureTextLimit - ellipsis.size();
    while (end > 0 && utf8::isContinuation(static_cast<unsigned char>(description[end]))) --end;
    return std::string(description.substr(0, end)) + std::string(ellipsis);
}

// Only nullopt selects the default folder; a directory that is given is used as it is.
AgentStateStore::AgentStateStore(std::optional<std::string> directory, const Environment& environment)
    : file_(files::join(directory ? *directory : defaultDirectory(environment), "agent-state.json")) {}

AgentStateStore::AgentStateStore(std::optional<std::string> directory, const std::string& home)
    : AgentStateStore(std::move(directory), Environment::fixed(home)) {}

AgentStateStore AgentStateStore::atDefaultLocation(const Environment& environment) {
    return AgentStateStore(std::nullopt, environment);
}

AgentStateStore AgentStateStore::atDefaultLocation(const std::string& home) {
    return AgentStateStore(std::nullopt, home);
}

std::string AgentStateStore::defaultDirectory(const Environment& environment) {
    return corvaneSupportFolder(environment);
}

std::string AgentStateStore::defaultDirectory(const std::string& home) { return corvaneSupportFolder(home); }

std::optional<AgentState> AgentStateStore::load() const {
    // A dozen short members; anything much larger is not a state of ours.
    constexpr size_t kStateLimit = 64 * 1024;
    const files::FileRead read = files::readRegularFile(file_, kStateLimit);
    if (!read.ok()) return std::nullopt;
    try {
        return decode(jsonio::parse(read.bytes));
    } catch (const std::exception&) {
        // A damaged file counts as no state at all, so callers need no separate path for it.
        return std::nullopt;
    }
}

void AgentStateStore::save(const AgentState& state) const {
    // encode() finishes before the write begins, so a non-finite interval throws while the earlier
    // file is still untouched.
    SecureFileStore::write(jsonio::sortedCompact(encode(state)), file_);
}

bool AgentStateStore::isProcessAlive(int32_t pid) {
    // kill(0 or negative) would address a process group; never send it.
    // EPERM (exists, but not ours to signal) also answers false.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool AgentStateStore::isWriterAlive(int32_t pid, SystemTime startedAt) {
    // The start time is read first: a process that ends in between then
    // fails the signal instead of passing for lack of a start time.
    const std::optional<SystemTime> started = process::startTime(pid);
    if (!isProcessAlive(pid)) return false;
    // With startedAt 09:30:00 and five seconds of slack, a process that began at 09:29:58 or
    // 09:30:05 passes as the writer, while one that began at 09:30:06 is taken for a later process
    // with a reused pid.
    return !started || *started <= startedAt + writerStartSlack;
}

}  // namespace corvane
