// The scan a sync would make and its summary; shared by scan, export and sync.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "cli/context.hpp"
#include "core/usage/plan_reader.hpp"
#include "core/usage/records.hpp"

namespace corvane {
class ScanCache;
}

namespace corvane::cli {

// The transcripts below the context's home, without the --exclude folders;
// through `cache` when given, so files unchanged since its last scan are
// not read again.
ScanResult scanNow(const Context& ctx, ScanCache* cache = nullptr);
// The same scan through `cache`, its samples handed to `visit` one at a time
// instead of held in the result.
ScanResult scanNow(const Context& ctx, ScanCache& cache, const SampleVisitor& visit);

// The "projects" folder the scan reads when neither it nor any other it reads
// is a folder; nothing when one is.
std::optional<std::string> missingTranscriptsFolder(const Context& ctx);

// What the summary adds up of a scan's samples.
struct SampleTotals {
    int64_t messages = 0;
    int64_t total = 0;
    int64_t output = 0;
    std::set<std::string> days;

    void add(const Sample& sample);
};

// The scan's counters, totals and the local plan, one labelled line each,
// after a line naming the folder looked in when there was none.
void summarise(const ScanResult& result, const PlanReader::Account& account, const Context& ctx);
// The same for a scan whose samples went elsewhere, `totals` holding them.
void summarise(const ScanResult& result, const SampleTotals& totals, const PlanReader::Account& account,
               const Context& ctx);

}  // namespace corvane::cli
