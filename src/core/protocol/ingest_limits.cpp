#include "core/protocol/ingest_limits.hpp"

#include <algorithm>
#include <chrono>

namespace corvane {

namespace {

std::optional<std::string> textBreach(const std::string& value, const char* key, size_t maxBytes) {
    if (value.empty()) return std::string(key) + " must not be empty";
    if (value.size() > maxBytes) return std::string(key) + " is longer than " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
}

std::optional<std::string> optionalTextBreach(const std::optional<std::string>& value, const char* key,
                                              size_t maxBytes) {
    return value ? textBreach(*value, key, maxBytes) : std::nullopt;
}

bool isLowerHex64(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Exactly "yyyy-MM-dd" with digits, naming a real calendar date.
bool isCalendarDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    int parts[3] = {0, 0, 0};
    const size_t starts[3] = {0, 5, 8};
    const size_t lengths[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (size_t i = 0; i < lengths[p]; ++i) {
            const char c = text[starts[p] + i];
            if (c < '0' || c > '9') return false;
            parts[p] = parts[p] * 10 + (c - '0');
        }
    }
    const std::chrono::year_month_day date{std::chrono::year{parts[0]},
                                           std::chrono::month{static_cast<unsigned>(parts[1])},
                                           std::chrono::day{static_cast<unsigned>(parts[2])}};
    return date.ok();
}

}  // namespace

std::optional<std::string> sampleLimitBreach(const Sample& s) {
    if (auto breach = textBreach(s.messageId, "messageId", IngestLimits::maxMessageIdBytes)) return breach;
    if (!isLowerHex64(s.pathHash)) return "pathHash must be 64 lower-case hexadecimal characters";
    if (!isCalendarDay(s.day)) return "day must be a calendar date yyyy-MM-dd";
    if (auto breach = textBreach(s.model, "model", IngestLimits::maxModelBytes)) return breach;
    const std::pair<const char*, int64_t> counts[] = {
        {"inputTokens", s.inputTokens},
        {"outputTokens", s.outputTokens},
        {"cacheCreationTokens", s.cacheCreationTokens},
        {"cacheReadTokens", s.cacheReadTokens},
        {"ephemeral1hTokens", s.ephemeral1hTokens},
        {"ephemeral5mTokens", s.ephemeral5mTokens},
    };
    for (const auto& [key, value] : counts) {
        if (value < 0 || value > IngestLimits::maxTokensPerCount)
            return std::string(key) + " must lie between 0 and " + std::to_string(IngestLimits::maxTokensPerCount);
    }
    if (auto breach = optionalTextBreach(s.cliVersion, "cliVersion", IngestLimits::maxCliVersionBytes)) return breach;
    if (auto breach = optionalTextBreach(s.effort, "effort", IngestLimits::maxEffortBytes)) return breach;
    return std::nullopt;
}

std::optional<std::string> envelopeLimitBreach(const IngestPayload& p) {
    if (auto breach = textBreach(p.installKey, "installKey", IngestLimits::maxInstallKeyBytes)) return breach;
    if (auto breach = textBreach(p.agentVersion, "agentVersion", IngestLimits::maxAgentVersionBytes)) return breach;
    if (auto breach = textBreach(p.platform, "platform", IngestLimits::maxPlatformBytes)) return breach;
    if (auto breach = optionalTextBreach(p.claudePlan, "claudePlan", IngestLimits::maxClaudePlanBytes)) return breach;
    if (auto breach =
            optionalTextBreach(p.claudeAccountHash, "claudeAccountHash", IngestLimits::maxClaudeAccountHashBytes))
        return breach;
    return std::nullopt;
}

int64_t ScreenedPayload::leftOutCount() const {
    int64_t total = 0;
    for (const auto& entry : leftOut) total += entry.count;
    return total;
}

void mergeLeftOut(std::vector<LeftOutSamples>& into, const std::vector<LeftOutSamples>& more) {
    for (const auto& entry : more) {
        auto same = std::find_if(into.begin(), into.end(), [&](const auto& e) { return e.reason == entry.reason; });
        if (same != into.end()) {
            same->count += entry.count;
        } else {
            into.push_back(entry);
        }
    }
}

ScreenedPayload screenSamples(IngestPayload payload) {
    ScreenedPayload result;
    // Almost every scan keeps every limit: then the samples are not copied.
    auto first = std::find_if(payload.samples.begin(), payload.samples.end(),
                              [](const Sample& s) { return sampleLimitBreach(s).has_value(); });
    if (first == payload.samples.end()) {
        result.payload = std::move(payload);
        return result;
    }
    std::vector<Sample> kept;
    kept.reserve(payload.samples.size());
    std::move(payload.samples.begin(), first, std::back_inserter(kept));
    for (auto it = first; it != payload.samples.end(); ++it) {
        if (auto breach = sampleLimitBreach(*it)) {
            mergeLeftOut(result.leftOut, {{std::move(*breach), 1}});
        } else {
            kept.push_back(std::move(*it));
        }
    }
    payload.samples = std::move(kept);
    result.payload = std::move(payload);
    return result;
}

}  // namespace corvane
