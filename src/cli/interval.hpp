// The --interval flag shared by run, watch and start.
#pragma once

#include <optional>
#include <string>

#include "cli/context.hpp"

namespace corvane::cli {

struct IntervalFlag {
    // Seconds: the flag's value, or `fallback` when the flag is absent or not
    // a number.
    double seconds = 0;
    // Set when the value is a number but cannot be used as an interval (not
    // finite, or its whole seconds do not fit a signed 64-bit integer); the
    // text is the usage message to print. The command then ends with status 2.
    std::optional<std::string> refusal;
};

IntervalFlag intervalFlag(const Context& ctx, double fallback);

// Parses the whole text as a C-locale decimal number (exponent allowed; no
// leading blanks, no trailing characters, no hexadecimal). Nothing when it is
// not a number. "inf" and "nan" read as such and are left to the caller.
std::optional<double> parseDecimalNumber(const std::string& text);

}  // namespace corvane::cli
