// `scan` and `export`: what a sync would find, without uploading anything.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "cli/commands.hpp"
#include "cli/scan_summary.hpp"
#include "core/build_settings.hpp"
#include "core/platform/files.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/platform/text_width.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/text.hpp"
#include "core/protocol/url.hpp"
#include "core/usage/install_identity.hpp"
#include "core/usage/transcript_scanner.hpp"

namespace corvane::cli {

namespace {

// Pads the label to 17 columns so the values line up: "files" gets 12 spaces, "unique messages"
// gets two. A label of 17 characters or more would run straight into its value, and one over 31 is
// cut to fit the buffer.
std::string labelled(const char* label, const std::string& value) {
    char field[32];
    std::snprintf(field, sizeof field, "%-17s", label);
    return field + value + "\n";
}

TranscriptScanner scannerFor(const Context& ctx) {
    TranscriptScanner::Config config(std::nullopt, ctx.excluded(), ctx.environment);
    const std::string salt = InstallIdentity(ctx.environment.home).loadSalt();
    return TranscriptScanner(std::move(config), salt);
}

SampleTotals totalsOf(const ScanResult& r) {
    SampleTotals totals;
    for (const Sample& s : r.samples) totals.add(s);
    return totals;
}

// Falls back to the whole configured string when it does not parse as a URL, so the caller still
// has something to print.
std::string defaultSiteHost() {
    const auto url = Url::parse(build::defaultSiteURL);
    return url ? url->host() : std::string(build::defaultSiteURL);
}

}  // namespace

void SampleTotals::add(const Sample& sample) {
    ++messages;
    total = saturatingAdd(total, sample.totalTokens());
    output = saturatingAdd(output, sample.outputTokens);
    days.insert(sample.day);
}

ScanResult scanNow(const Context& ctx, ScanCache* cache) {
    const TranscriptScanner scanner = scannerFor(ctx);
    return cache != nullptr ? scanner.scan({}, *cache) : scanner.scan();
}

ScanResult scanNow(const Context& ctx, ScanCache& cache, const SampleVisitor& visit) {
    return scannerFor(ctx).scan({}, cache, visit);
}

std::optional<std::string> missingTranscriptsFolder(const Context& ctx) {
    const TranscriptScanner::Config config(std::nullopt, ctx.excluded(), ctx.environment);
    for (const std::string& folder : config.allProjectsDirs())
        if (files::isDirectory(folder)) return std::nullopt;
    return config.projectsDir();
}

void summarise(const ScanResult& r, const PlanReader::Account& account, const Context& ctx) {
    summarise(r, totalsOf(r), account, ctx);
}

void summarise(const ScanResult& r, const SampleTotals& totals, const PlanReader::Account& account,
               const Context& ctx) {
    // Zeros alone would not say that nothing was there to read.
    if (const auto folder = missingTranscriptsFolder(ctx))
        ctx.out << "no transcripts: " << terminalSafe(*folder)
                << " is not a folder -- Claude Code keeps them there unless CLAUDE_CONFIG_DIR names another\n";
    const int64_t total = totals.total, output = totals.output;
    const std::set<std::string>& days = totals.days;
    std::string versions;
    for (const auto& v : r.cliVersions) versions += (versions.empty() ? "" : ", ") + v;

    std::string text;
    text += labelled("files", std::to_string(r.filesScanned));
    text += labelled("lines", std::to_string(r.linesRead));
    text += labelled("usage rows", std::to_string(r.usageRows));
    text += labelled("unique messages", std::to_string(totals.messages) + "  (" +
                                            std::to_string(r.duplicatesCollapsed) + " duplicates collapsed)");
    text += labelled("synthetic", std::to_string(r.syntheticSkipped) + " skipped");
    if (r.unknownSchemaRows > 0)
        text += labelled("unknown schema", std::to_string(r.unknownSchemaRows) + " rows flagged");
    text += labelled("non-int usage", std::to_string(r.nonIntUsageCount));
    text += labelled("iter mismatch", std::to_string(r.iterationsMismatchCount));
    text += labelled("total tokens", std::to_string(total));
    text += labelled("output tokens", std::to_string(output));
    text += labelled("active days", std::to_string(days.size()) + "  " + (days.empty() ? "-" : *days.begin()) + " .. " +
                                        (days.empty() ? "-" : *days.rbegin()));
    text += labelled("projects", std::to_string(r.projects.size()));
    text += labelled("cli versions", versions);
    if (account.plan) text += labelled("plan (local)", *account.plan);
    if (account.fingerprint) text += labelled("account fp", account.fingerprint->substr(0, 12) + "\u2026");
    ctx.out << text << std::flush;
}

namespace {

// The facts of the scan screen as one object, every project included;
// absent facts (no plan, no fingerprint) are left out.
std::string scanJSON(const Context& ctx, const ScanResult& r, const PlanReader::Account& account) {
    const SampleTotals totals = totalsOf(r);
    nlohmann::json projects = nlohmann::json::array();
    for (const ProjectInfo& p : r.projects)
        projects.push_back({{"name", p.localName},
                            {"totalTokens", p.totalTokens},
                            {"messages", p.messageCount},
                            {"matchCode", p.pathHash.substr(0, 8)}});
    nlohmann::json out{
        {"files", r.filesScanned},
        {"lines", r.linesRead},
        {"usageRows", r.usageRows},
        {"uniqueMessages", r.samples.size()},
        {"duplicatesCollapsed", r.duplicatesCollapsed},
        {"syntheticSkipped", r.syntheticSkipped},
        {"unknownSchemaRows", r.unknownSchemaRows},
        {"nonIntUsage", r.nonIntUsageCount},
        {"iterationsMismatch", r.iterationsMismatchCount},
        {"totalTokens", totals.total},
        {"outputTokens", totals.output},
        {"activeDays", totals.days.size()},
        {"cliVersions", r.cliVersions},
        {"projects", projects},
        {"transcriptsFolder", TranscriptScanner::Config(std::nullopt, ctx.excluded(), ctx.environment).projectsDir()},
        {"transcriptsFolderFound", !missingTranscriptsFolder(ctx).has_value()},
    };
    if (!totals.days.empty()) {
        out["firstDay"] = *totals.days.begin();
        out["lastDay"] = *totals.days.rbegin();
    }
    if (account.plan) out["plan"] = *account.plan;
    if (account.fingerprint) out["accountFingerprint"] = *account.fingerprint;
    return jsonio::sortedCompact(out);
}

}  // namespace

int runScan(Context& ctx) {
    ScanResult result;
    try {
        result = scanNow(ctx);
    } catch (const std::exception& e) {
        return commandFailed(ctx, e);
    }
    if (ctx.hasFlag("json")) {
        ctx.out << scanJSON(ctx, result, PlanReader::read(ctx.environment.home)) << '\n' << std::flush;
        return kSuccess;
    }
    summarise(result, PlanReader::read(ctx.environment.home), ctx);
    ctx.out << "\nprojects (LOCAL ONLY -- names are never uploaded):\n";
    ctx.out << "  match code on " << defaultSiteHost() << "/profile is the first 8 characters of the hash below.\n\n";
    const size_t shown = std::min<size_t>(result.projects.size(), 10);
    for (size_t i = 0; i < shown; ++i) {
        const ProjectInfo& p = result.projects[i];
        ctx.out << "  " << fitToWidth(p.localName, 24) << ' ' << p.totalTokens << " tokens, " << p.messageCount
                << " messages, match code " << p.pathHash.substr(0, 8) << '\n';
    }
    ctx.out << std::flush;
    return kSuccess;
}

int runExport(Context& ctx) {
    // The file is the one word that is not a flag, before or after them.
    const std::vector<std::string> operands = ctx.operands();
    if (operands.empty()) {
        ctx.err << "usage: " << ctx.progName << " export <file.ndjson>\n";
        return kUsage;
    }
    const std::string& file = operands.front();
    try {
        const ScanResult result = scanNow(ctx);
        files::writeAtomically(file, exportNDJSON(result.samples), 0644);
        ctx.out << "wrote " << result.samples.size() << " samples to " << file << '\n' << std::flush;
    } catch (const std::exception& e) {
        return commandFailed(ctx, e);
    }
    return kSuccess;
}

}  // namespace corvane::cli
