// The flags a command declares and the one reader that checks a command line
// against them. Declaring a flag in the command table is all it takes: the
// reader, the help texts, the man page and the shell completions follow.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::cli {

// What a flag takes after it.
enum class FlagValue {
    none,            // a switch: --share-plan
    text,            // any text but the empty one: --token TOKEN
    url,             // an absolute http:// or https:// address
    folders,         // folders separated by commas; empty means none
    serviceSeconds,  // seconds between syncs of the background service
    loopSeconds,     // seconds between cycles of a loop in the terminal
    choice,          // one of the words of Flag::choices
};

struct Flag {
    std::string_view name;  // without the leading "--"
    FlagValue value = FlagValue::none;
    std::string_view placeholder = {};  // how usage lines show the value: URL, SECONDS
    std::string_view help = {};
    std::string_view choices = {};  // FlagValue::choice: the accepted words, separated by '|'
    bool hidden = false;            // read, but shown in no help, man page or completion
};

// The seconds an interval flag accepts, both ends included. The least keeps a
// job from syncing back to back; the most keeps the value printable.
struct SecondsRange {
    double least;
    double most;
};
SecondsRange secondsRange(FlagValue kind);

// The words of a choice flag, in the order declared.
std::vector<std::string_view> choiceWords(const Flag& flag);

struct FlagReading {
    // Name and value ("" for a switch) in the order typed, up to the problem;
    // a value that does not read is there as typed.
    std::vector<std::pair<std::string, std::string>> given;
    std::vector<std::string> operands;  // the words that are not flags
    bool help = false;                  // -h or --help stood among the words
    // The first thing that does not read, said for the user ("unknown flag
    // --share_plan (did you mean --share-plan?)"); text from the command line
    // is made safe for a terminal.
    std::optional<std::string> problem;

    std::optional<std::string> value(std::string_view name) const;
    bool has(std::string_view name) const;
};

// Reads the words after the command word: `--name value` and `--name=value`
// for a flag that takes a value, `--name` for a switch, `-h` and `--help`
// anywhere before a "--", and at most `operandLimit` other words (every word
// after "--" is one). Values are checked by their kind. A value given as the next word may not begin with "--" (that
// is the next flag, and the value is missing); `--name=--odd` passes one.
FlagReading readFlags(std::span<const Flag> flags, std::size_t operandLimit, std::span<const std::string> words);

}  // namespace corvane::cli
