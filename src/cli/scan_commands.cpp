// `scan` and `export`: what a sync would find, without uploading anything.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>

#include "cli/commands.hpp"
#include "cli/scan_summary.hpp"
#include "core/build_settings.hpp"
#include "core/platform/files.hpp"
#include "core/platform/text_width.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/url.hpp"
#include "core/usage/install_identity.hpp"
#include "core/usage/transcript_scanner.hpp"

namespace corvane::cli {

namespace {

std::string labelled(const char* label, const std::string& value) {
    char field[32];
    std::snprintf(field, sizeof field, "%-17s", label);
    return field + value + "\n";
}

std::string defaultSiteHost() {
    const auto url = Url::parse(build::defaultSiteURL);
    return url ? url->host() : std::string(build::defaultSiteURL);
}

}  // namespace

ScanResult scanNow(const Context& ctx, ScanCache* cache) {
    TranscriptScanner::Config config(std::nullopt, ctx.excluded(), ctx.environment);
    const std::string salt = InstallIdentity(ctx.environment.home).loadSalt();
    const TranscriptScanner scanner(std::move(config), salt);
    return cache != nullptr ? scanner.scan({}, *cache) : scanner.scan();
}

void summarise(const ScanResult& r, const PlanReader::Account& account, const Context& ctx) {
    int64_t total = 0, output = 0;
    std::set<std::string> days;
    for (const Sample& s : r.samples) {
        total = saturatingAdd(total, s.totalTokens());
        output = saturatingAdd(output, s.outputTokens);
        days.insert(s.day);
    }
    std::string versions;
    for (const auto& v : r.cliVersions) versions += (versions.empty() ? "" : ", ") + v;

    std::string text;
    text += labelled("files", std::to_string(r.filesScanned));
    text += labelled("lines", std::to_string(r.linesRead));
    text += labelled("usage rows", std::to_string(r.usageRows));
    text += labelled("unique messages", std::to_string(r.samples.size()) + "  (" +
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

int runScan(Context& ctx) {
    ScanResult result;
    try {
        result = scanNow(ctx);
    } catch (const std::exception& e) {
        return commandFailed(ctx, e);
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
