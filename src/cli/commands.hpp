// The command table and every command body. A body takes the context and
// returns the process's exit status; only main() exits.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/context.hpp"
#include "core/usage/records.hpp"

namespace corvane::cli {

// Runs the command named by ctx.command(); unknown words print the usage text
// to err and give status 2.
int dispatch(Context& ctx);

void printUsage(std::ostream& to, const std::string& progName);

int runScan(Context& ctx);
int runExport(Context& ctx);

// Shared by scan, export and sync.
ScanResult scanNow(const Context& ctx);
void summarise(const ScanResult& result, const Context& ctx);

}  // namespace corvane::cli
