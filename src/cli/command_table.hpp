// The command table: every command's words, texts and flags, in the order the
// usage text lists them. Dispatch, the flag reader, help, the man page and the
// shell completions all walk it, so nothing else lists commands or flags.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.hpp"
#include "cli/flags.hpp"

namespace corvane::cli {

using Body = int (*)(Context&);

// The one word besides flags that a command takes, and how a shell completes it.
enum class Operand {
    none,
    file,     // FILE, required (the command says so itself)
    shell,    // SHELL: bash, zsh or fish
    command,  // [COMMAND], optional
};

struct Command {
    std::initializer_list<const char*> words;  // the first is the name; the others are other spellings
    const char* label;                         // as the usage text shows it
    const char* description;                   // the usage text's line; nullptr: "print " and the version
    Body body;                                 // nullptr: listed in the usage text but not in this build
    std::initializer_list<Flag> flags = {};
    Operand operand = Operand::none;
    // For the command's own help and the man page; "{prog}" stands for the
    // program's name.
    const char* about = "";
    const char* example = "";
    // The usage text's line where Homebrew is not how corvane is installed
    // (Linux); nullptr: `description` everywhere.
    const char* descriptionWithoutHomebrew = nullptr;

    std::string_view name() const { return *words.begin(); }
    std::span<const Flag> flagList() const { return {flags.begin(), flags.size()}; }
};

// A name and what it means: the environment variables and the exit statuses
// that help and the man page list.
struct Note {
    const char* name;
    const char* meaning;
};

std::span<const Command> commandTable();
std::span<const Note> environmentNotes();
std::span<const Note> exitStatusNotes();

// The flags help, the man page and the completions show: all but the hidden.
std::vector<const Flag*> shownFlags(const Command& command);

// The command one of whose words is `word`; nullptr when none is.
const Command* findCommand(std::string_view word);

// Reads the command line after the command word against the command's flags.
FlagReading readCommandLine(const Command& command, std::span<const std::string> words);

// "FILE", "SHELL", "[COMMAND]"; empty for none.
std::string_view operandPlaceholder(Operand operand);

// The command's one-line synopsis without "usage: ":
// "{prog} start [--interval SECONDS] [--share-plan] [--exclude FOLDERS]".
std::string synopsis(const Command& command, std::string_view progName);

// `text` with every "{prog}" replaced by progName.
std::string withProgName(std::string_view text, std::string_view progName);

}  // namespace corvane::cli
