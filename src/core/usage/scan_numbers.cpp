/*
 * Rewrites a line in one left-to-right pass that tells apart only strings, number tokens and
 * single other characters. A token is checked against the grammar first and then tried on a
 * simdjson parser, whose refusal decides the replacement. Nesting, commas and literals are not
 * checked, so a true result does not mean that the line is valid JSON.
 */
#include "core/usage/scan_numbers.hpp"

#include <simdjson.h>

namespace corvane::scan {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberChar(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether simdjson holds this (grammatically valid) number. Asking the parser
// itself keeps the replacement to exactly the numbers it refuses.
bool representable(std::string_view token) {
    static thread_local simdjson::dom::parser probe;
    simdjson::dom::element value;
    // The `true` lets simdjson copy the token into a padded buffer, as the bytes after it belong
    // to the rest of the line.
    return probe.parse(token.data(), token.size(), true).get(value) == simdjson::SUCCESS;
}

}  // namespace

bool isJsonNumber(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size() || !isDigit(t[i])) return false;
    // A leading zero stands alone: "012" stops at index 1, and the final length check refuses it.
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < t.size() && isDigit(t[i])) ++i;
    }
    if (i < t.size() && t[i] == '.') {
        const size_t first = ++i;
        while (i < t.size() && isDigit(t[i])) ++i;
        if (i == first) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const size_t first = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        if (i == first) return false;
    }
    return i == t.size();
}

bool replaceUnrepresentableNumbers(std::string_view line, std::string& out) {
    out.clear();
    out.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string; j can then pass the end by one.
            size_t j = i + 1;
            while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
            if (j >= line.size()) return false;
            out.append(line.substr(i, j + 1 - i));
            i = j + 1;
        } else if (c == '-' || isDigit(c)) {
            // Takes the longest run of number characters, so "1-2" is one token and fails the
            // grammar.
            size_t j = i + 1;
            while (j < line.size() && isNumberChar(line[j])) ++j;
            const std::string_view token = line.substr(i, j - i);
            if (!isJsonNumber(token)) return false;
            if (representable(token))
                out.append(token);
            else
                out.append(c == '-' ? "-1e300" : "1e300");
            i = j;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return true;
}

}  // namespace corvane::scan
