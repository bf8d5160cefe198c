// What the site has acknowledged of one `run` or `watch` process's uploads:
// a digest of every sample in the form the site last took it, so that a later
// cycle sends only the samples that are new or changed. Held in memory only:
// a new process starts with a full upload, so nothing can be lost that a
// process which re-sends everything would not lose too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/usage/records.hpp"

namespace corvane::cli {

// A digest of every member of `sample`: two samples with the same digest are,
// but for a chance of 2^-64, the same sample.
uint64_t sampleDigest(const Sample& sample);

// A digest of the texts in `parts`, each kept apart from the next.
uint64_t digestOf(std::span<const std::string> parts);

class AcknowledgedSamples {
public:
    // The longest a process goes without sending everything again: whatever
    // the site lost meanwhile (a database put back from a backup) comes back
    // within a day.
    static constexpr double fullUploadIntervalSeconds = 24 * 60 * 60;

    // Whether the next upload must send every sample: nothing has been
    // acknowledged since this value was made or forgotten, the last full
    // upload is a day old (or lies ahead: the clock was set back), or what
    // the upload goes out under (`context`: destination, token, salt,
    // exclusions, plan sharing, time zone, the rest of the envelope) changed.
    bool needsFullUpload(uint64_t context, SystemTime now) const;

    // Whether a sample with this digest was acknowledged in that form.
    bool contains(uint64_t digest) const;

    // The site took `digests` (the digests of every sample the scan holds
    // now): either all of them just now (`fullUpload`), or the ones not yet
    // contained, the others having been taken before. Samples no longer in
    // the scan are forgotten.
    void acknowledge(std::span<const uint64_t> digests, uint64_t context, SystemTime now, bool fullUpload);

    // After a cycle that failed or delivered only part: the next upload is a
    // full one.
    void forget();

    size_t size() const { return size_; }

private:
    // Open addressing with linear probing, at most two thirds full; 0 marks
    // a free slot (a digest of 0 is kept as 1).
    std::vector<uint64_t> slots_;
    size_t size_ = 0;
    bool valid_ = false;
    uint64_t context_ = 0;
    SystemTime lastFullUpload_{};
};

}  // namespace corvane::cli
