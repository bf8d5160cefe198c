#include "cli/acknowledged_samples.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>

namespace corvane::cli {

namespace {

// Appends a length-prefixed text, so that no two lists of texts give the
// same bytes.
void appendText(std::string& into, std::string_view text) {
    const uint64_t length = text.size();
    into.append(reinterpret_cast<const char*>(&length), sizeof length);
    into.append(text);
}

void appendOptional(std::string& into, const std::optional<std::string>& text) {
    into.push_back(text ? '\1' : '\0');
    if (text) appendText(into, *text);
}

void appendCount(std::string& into, int64_t value) { into.append(reinterpret_cast<const char*>(&value), sizeof value); }

uint64_t digestOfBytes(std::string_view bytes) {
    const uint64_t digest = std::hash<std::string_view>{}(bytes);
    return digest == 0 ? 1 : digest;
}

// The slot where `digest` is or would go.
size_t slotOf(const std::vector<uint64_t>& slots, uint64_t digest) {
    const size_t mask = slots.size() - 1;
    // The digest's high bits spread better than its low ones.
    size_t at = static_cast<size_t>((digest ^ (digest >> 29)) * 0x9E3779B97F4A7C15ull) & mask;
    while (slots[at] != 0 && slots[at] != digest) at = (at + 1) & mask;
    return at;
}

}  // namespace

uint64_t sampleDigest(const Sample& s) {
    // One buffer per thread, grown once: a cycle digests every sample.
    thread_local std::string bytes;
    bytes.clear();
    appendText(bytes, s.messageId);
    appendText(bytes, s.pathHash);
    appendText(bytes, s.day);
    appendText(bytes, s.model);
    bytes.push_back(s.isSidechain ? '\1' : '\0');
    for (const int64_t count : {s.inputTokens, s.outputTokens, s.cacheCreationTokens, s.cacheReadTokens,
                                s.ephemeral1hTokens, s.ephemeral5mTokens})
        appendCount(bytes, count);
    appendOptional(bytes, s.cliVersion);
    appendOptional(bytes, s.effort);
    return digestOfBytes(bytes);
}

uint64_t digestOf(std::span<const std::string> parts) {
    std::string bytes;
    for (const std::string& part : parts) appendText(bytes, part);
    return digestOfBytes(bytes);
}

bool AcknowledgedSamples::needsFullUpload(uint64_t context, SystemTime now) const {
    if (!valid_ || context != context_) return true;
    const double since = std::chrono::duration<double>(now - lastFullUpload_).count();
    return since < 0 || since >= fullUploadIntervalSeconds;
}

bool AcknowledgedSamples::contains(uint64_t digest) const {
    if (slots_.empty()) return false;
    return slots_[slotOf(slots_, digest == 0 ? 1 : digest)] != 0;
}

void AcknowledgedSamples::acknowledge(std::span<const uint64_t> digests, uint64_t context, SystemTime now,
                                      bool fullUpload) {
    // At most two thirds full, so that probes stay short.
    std::vector<uint64_t> slots(std::bit_ceil(std::max<size_t>(16, digests.size() + digests.size() / 2)), 0);
    size_t size = 0;
    for (uint64_t digest : digests) {
        if (digest == 0) digest = 1;
        uint64_t& slot = slots[slotOf(slots, digest)];
        if (slot == 0) {
            slot = digest;
            ++size;
        }
    }
    slots_ = std::move(slots);
    size_ = size;
    context_ = context;
    // A changed-only delivery never makes up for a missing full upload.
    if (fullUpload) {
        lastFullUpload_ = now;
        valid_ = true;
    }
}

void AcknowledgedSamples::forget() {
    slots_ = {};
    size_ = 0;
    valid_ = false;
}

}  // namespace corvane::cli
