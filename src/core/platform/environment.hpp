// The process environment as a seam: the home folder and variable lookup.
// Tests build one over a temporary home and a map of variables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace corvane {

struct Environment {
    std::string home;
    // Value of an environment variable, or nothing when it is unset.
    std::function<std::optional<std::string>(const std::string&)> variable;

    // The real process environment and home folder.
    static Environment current();
    // A fixed home and variables, for tests.
    static Environment fixed(std::string home, std::map<std::string, std::string> variables = {});
};

}  // namespace corvane
