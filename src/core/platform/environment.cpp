/*
 * Builds an Environment whose lookup either asks the live process on each call, so later changes
 * show, or reads a map of its own. The home folder is settled at construction in both.
 */
#include "core/platform/environment.hpp"

#include <cstdlib>

#include "core/platform/home.hpp"

namespace corvane {

Environment Environment::current() {
    return Environment{currentHomeFolder(), [](const std::string& name) -> std::optional<std::string> {
                           // A variable set to empty text comes back as an empty string, not as
                           // nothing.
                           if (const char* v = std::getenv(name.c_str())) return std::string(v);
                           return std::nullopt;
                       }};
}

Environment Environment::fixed(std::string home, std::map<std::string, std::string> variables) {
    return Environment{std::move(home),
                       [vars = std::move(variables)](const std::string& name) -> std::optional<std::string> {
                           auto it = vars.find(name);
                           if (it == vars.end()) return std::nullopt;
                           return it->second;
                       }};
}

}  // namespace corvane
