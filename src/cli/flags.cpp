/*
 * Reads the words after a command word against that command's flags and gives back the flags, the
 * operands, a help request and at most one problem. readFlags splits the words and finds each
 * flag, checkValue judges the value by its kind, and unknownFlag words the refusal of a name that
 * is not listed. Nothing is printed or remembered between calls, so the Context's accessors can
 * read the same words again with the same result.
 */
#include "cli/flags.hpp"

#include <algorithm>

#include "core/protocol/text.hpp"
#include "core/protocol/url.hpp"
#include "core/service/background_service.hpp"

namespace corvane::cli {

namespace {

// 365 days, or 31536000 seconds: the upper end of both interval ranges.
constexpr double kYear = 365.0 * 24 * 60 * 60;

std::string quoted(std::string_view text) { return "\"" + terminalSafe(text) + "\""; }

// Gives 60 where std::to_string on the double would give 60.000000.
std::string wholeNumber(double value) { return std::to_string(static_cast<long long>(value)); }

// Levenshtein distance, for suggesting the flag a misspelling meant.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // One row stands in for the whole table: after round i, row[j] is the distance between the
    // first i letters of a and the first j of b.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Kept before it is overwritten, because the next column needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// readFlags passes only the part before "=", so a value typed after a misspelt name is not
// repeated in the message.
std::string unknownFlag(std::span<const Flag> flags, std::string_view word) {
    std::string problem = "unknown flag " + terminalSafe(word);
    if (!word.starts_with("--")) return problem;
    const std::string_view name = word.substr(2);
    const Flag* best = nullptr;
    std::size_t bestDistance = 3;  // suggest only what is two edits away or closer
    for (const Flag& f : flags) {
        if (f.hidden) continue;
        const std::size_t d = editDistance(name, f.name);
        // Strictly smaller, so a distance of 2 counts, 3 does not, and a tie keeps the flag listed
        // first. `--intervl` is one edit from interval.
        if (d < bestDistance) best = &f, bestDistance = d;
    }
    if (best != nullptr) problem += " (did you mean --" + std::string(best->name) + "?)";
    return problem;
}

// Nothing when the value reads; otherwise what is wrong with it.
std::optional<std::string> checkValue(const Flag& flag, const std::string& value) {
    const std::string name = "--" + std::string(flag.name);
    switch (flag.value) {
        case FlagValue::none:
        case FlagValue::folders: return std::nullopt;
        case FlagValue::text:
            if (value.empty()) return name + " needs a value";
            return std::nullopt;
        case FlagValue::url:
            if (Url::parse(value)) return std::nullopt;
            return name + " takes a web address (http://… or https://…), not " + quoted(value);
        case FlagValue::serviceSeconds:
        case FlagValue::loopSeconds: {
            const SecondsRange range = secondsRange(flag.value);
            const auto seconds = parseIntervalText(value);
            // Both ends of the range are allowed. Text that is no interval gets the same message
            // as a number outside it.
            if (seconds && *seconds >= range.least && *seconds <= range.most) return std::nullopt;
            return name + " takes a number of seconds from " + wholeNumber(range.least) + " to " +
                   wholeNumber(range.most) + ", not " + quoted(value);
        }
        case FlagValue::choice: {
            const auto words = choiceWords(flag);
            if (std::find(words.begin(), words.end(), value) != words.end()) return std::nullopt;
            std::string listed;
            for (std::size_t i = 0; i < words.size(); ++i)
                listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + std::string(words[i]);
            return name + " takes " + listed + ", not " + quoted(value);
        }
    }
    return std::nullopt;
}

}  // namespace

// checkValue takes both the test and the numbers in its message from here, so the two agree.
SecondsRange secondsRange(FlagValue kind) {
    if (kind == FlagValue::serviceSeconds) return {60, kYear};
    return {1, kYear};
}

// The views point into flag.choices and last only as long as that text. A bar at the very end adds
// no empty word.
std::vector<std::string_view> choiceWords(const Flag& flag) {
    std::vector<std::string_view> words;
    std::string_view rest = flag.choices;
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        words.push_back(rest.substr(0, bar));
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    }
    return words;
}

// A flag that takes no value is stored with an empty string, so nothing means absent and has()
// works for both kinds.
std::optional<std::string> FlagReading::value(std::string_view name) const {
    for (const auto& [n, v] : given)
        if (n == name) return v;
    return std::nullopt;
}

bool FlagReading::has(std::string_view name) const { return value(name).has_value(); }

FlagReading readFlags(std::span<const Flag> flags, std::size_t operandLimit, std::span<const std::string> words) {
    FlagReading reading;
    // A pass of its own, so that help is found even behind a word that stops the main loop. It
    // ends at "--", after which words are operands.
    for (const std::string& word : words) {
        if (word == "--") break;
        if (word == "-h" || word == "--help") reading.help = true;
    }

    const auto fail = [&reading](std::string problem) {
        if (!reading.problem) reading.problem = std::move(problem);
    };
    bool flagsEnded = false;
    for (std::size_t i = 0; i < words.size() && !reading.problem; ++i) {
        const std::string& word = words[i];
        if (!flagsEnded && word == "--") {
            flagsEnded = true;
            continue;
        }
        if (!flagsEnded && (word == "-h" || word == "--help")) continue;
        // A lone "-" is an operand, while "-5" is looked up as a flag and refused unless "--" came
        // before it.
        if (flagsEnded || word.size() < 2 || word[0] != '-') {
            if (reading.operands.size() < operandLimit)
                reading.operands.push_back(word);
            else
                fail("unexpected argument " + quoted(word));
            continue;
        }
        // Splits at the first "=" only, so `--token=a=b` gives the value a=b.
        const std::size_t equals = word.find('=');
        const std::string_view name = std::string_view(word).substr(0, equals);
        const auto flag = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) {
            return name.starts_with("--") && name.substr(2) == f.name;
        });
        if (flag == flags.end()) {
            fail(unknownFlag(flags, name));
            continue;
        }
        const std::string flagName(flag->name);
        if (reading.has(flagName)) {
            fail(std::string(name) + " is given twice");
            continue;
        }
        std::string value;
        if (flag->value == FlagValue::none) {
            if (equals != std::string::npos) {
                fail(std::string(name) + " takes no value");
                continue;
            }
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < words.size() && !words[i + 1].starts_with("--")) {
            // A next word that starts with "--" is not taken as the value, so such a value needs
            // the --name=VALUE form. Advancing i keeps the value from being read again as an
            // operand.
            value = words[++i];
        } else {
            fail(std::string(name) + " needs a value");
            continue;
        }
        // Kept as typed even when it does not read, so that a body called
        // without dispatch never takes a bad value for an absent one.
        auto wrong = checkValue(*flag, value);
        // The value is moved away here, which is why checkValue has to run first.
        reading.given.emplace_back(flagName, std::move(value));
        if (wrong) fail(std::move(*wrong));
    }
    return reading;
}

}  // namespace corvane::cli
