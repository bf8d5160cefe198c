// help, a command's own help and the man page.
#include "cli/help.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <vector>

#include "cli/commands.hpp"
#include "core/agent_version.hpp"
#include "core/build_settings.hpp"

namespace corvane::cli {

namespace {

// Only wrapped() measures against this width: the one-line command descriptions and a single word
// wider than a line can still run past it.
constexpr std::size_t kWidth = 79;
constexpr std::size_t kNameWidth = 18;  // "--interval SECONDS"

// Text already wider than `width` comes back uncut; flagLine() relies on that to notice a name
// that overflows its column.
std::string padded(std::string_view text, std::size_t width) {
    std::string line(text);
    if (line.size() < width) line.append(width - line.size(), ' ');
    return line;
}

// `words` joined by blanks in lines of at most kWidth columns, the first
// line starting at `firstColumn` (whatever is before it is already written),
// every later one after `indent` blanks.
std::string wrapped(const std::vector<std::string>& words, std::size_t indent, std::size_t firstColumn) {
    std::string out;
    std::size_t column = firstColumn;
    bool lineStart = true;
    for (const std::string& word : words) {
        // The 1 is the blank before the word: at column 70 an 8-letter word ends at 79 and stays,
        // a 9-letter one moves down. Without the lineStart test, a word too wide for any line
        // would leave an empty line above it.
        if (!lineStart && column + 1 + word.size() > kWidth) {
            out += '\n' + std::string(indent, ' ');
            column = indent;
            lineStart = true;
        }
        if (!lineStart) out += ' ', ++column;
        out += word;
        column += word.size();
        lineStart = false;
    }
    return out;
}

// Splits at blanks only and hands the pieces to the overload above, so a run of blanks in the text
// shrinks to one.
std::string wrapped(std::string_view text, std::size_t indent, std::size_t firstColumn) {
    std::vector<std::string> words;
    while (!text.empty()) {
        const std::size_t end = text.find(' ');
        // end is 0 at a leading or doubled blank, which adds no word. For the last word end is
        // npos, and substr then takes all that is left.
        if (end != 0) words.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return wrapped(words, indent, firstColumn);
}

std::string flagWithValue(const Flag& flag) {
    std::string text = "--" + std::string(flag.name);
    if (flag.value != FlagValue::none) text += " " + std::string(flag.placeholder);
    return text;
}

// The casts drop any fraction and the zeros std::to_string would print for a double: a bound of
// 90.0 reads "90", not "90.000000".
std::string rangeText(FlagValue kind) {
    const SecondsRange r = secondsRange(kind);
    return std::to_string(static_cast<long long>(r.least)) + " to " + std::to_string(static_cast<long long>(r.most));
}

bool isSeconds(FlagValue kind) { return kind == FlagValue::serviceSeconds || kind == FlagValue::loopSeconds; }

// The flag's help with what values it takes.
std::string flagMeaning(const Flag& flag) {
    std::string text(flag.help);
    if (isSeconds(flag.value)) text += "; " + rangeText(flag.value);
    if (flag.value == FlagValue::choice) {
        const auto words = choiceWords(flag);
        text += "; ";
        // Three words read "a, b or c" and two read "a or b". The first word is tested before the
        // last, so a lone word gets no " or " in front.
        for (std::size_t i = 0; i < words.size(); ++i)
            text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + std::string(words[i]);
    }
    return text;
}

// "  --name VALUE  meaning", the meaning wrapped in its column; a name too
// long for its column gets a line of its own.
std::string flagLine(std::string_view left, std::string_view meaning) {
    // Two blanks, the 18-wide name and two more blanks: meanings start after 22 columns.
    constexpr std::size_t column = 2 + kNameWidth + 2;
    std::string line = "  " + padded(left, kNameWidth) + "  ";
    // The line is longer than 22 only when `left` is longer than 18. Either way the text now ends
    // at column 22, so the same number serves as first column and indent below.
    if (line.size() > column) line = "  " + std::string(left) + "\n" + std::string(column, ' ');
    return line + wrapped(meaning, column, column) + '\n';
}

std::string commandList(bool withFlags, const ToolPaths& tools) {
    std::string text;
    for (const Command& c : commandTable()) {
        char label[64];
        // Two blanks and 17 columns make the 19 used below to set the flags under the description.
        // A label needs at most 16 characters to keep a blank before its description.
        std::snprintf(label, sizeof label, "  %-17s", c.label);
        text += label;
        const char* description = commandDescription(c, tools);
        // The description has to be tested first, since building a std::string from a null pointer
        // is undefined.
        text += description != nullptr ? std::string(description) : std::string("print ") + AgentVersion::cli;
        text += '\n';
        if (!withFlags || shownFlags(c).empty()) continue;
        std::vector<std::string> flags;
        // Each bracketed flag is one unit for wrapped(), so a line never breaks between a flag and
        // its placeholder.
        for (const Flag* f : shownFlags(c)) flags.push_back("[" + flagWithValue(*f) + "]");
        text += std::string(19, ' ') + wrapped(flags, 19, 19) + '\n';
    }
    return text;
}

// Every flag name once, with the first declaration's meaning and, for an
// interval, the seconds each command accepts.
std::string flagGlossary() {
    // A vector with a linear search keeps the names in the order the command table first shows
    // them; a sorted set would lose it.
    std::vector<std::string_view> names;
    for (const Command& c : commandTable())
        for (const Flag* f : shownFlags(c))
            if (std::find(names.begin(), names.end(), f->name) == names.end()) names.push_back(f->name);

    std::string text;
    for (std::string_view name : names) {
        const Flag* first = nullptr;
        std::vector<std::pair<FlagValue, std::string>> ranges;  // kind, the commands taking it
        for (const Command& c : commandTable())
            for (const Flag* f : shownFlags(c)) {
                if (f->name != name) continue;
                if (first == nullptr) first = f;
                // Commands are grouped by kind because the same flag name can stand for different
                // ranges: two commands sharing a kind end up as "a, b: " and one range.
                if (!isSeconds(f->value)) continue;
                auto at =
                    std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first == f->value; });
                // insert() may move the vector's storage, so `at` is taken anew from its result
                // before it is used.
                if (at == ranges.end()) at = ranges.insert(ranges.end(), {f->value, ""});
                at->second += (at->second.empty() ? "" : ", ") + std::string(c.name());
            }
        // `first` is set by now: every name was collected from this same walk over the table.
        std::string meaning(first->help);
        for (const auto& [kind, commands] : ranges) meaning += "; " + commands + ": " + rangeText(kind);
        // Without an interval kind the ordinary meaning is used, which adds the words of a choice.
        // An interval flag must not go through it, or the first declaration's range would appear
        // without its commands.
        if (ranges.empty()) meaning = flagMeaning(*first);
        text += flagLine(flagWithValue(*first), meaning);
    }
    text += flagLine("-h, --help", "after any command: that command's help, with an example");
    return text;
}

// Goes through flagLine() so that these entries line up with the flags in the help text.
std::string notes(std::span<const Note> list) {
    std::string text;
    for (const Note& n : list) text += flagLine(n.name, n.meaning);
    return text;
}

// roff: a backslash printed as such, minus signs that stay minus signs, a
// `command` in bold, and no line taken for a request.
std::string roff(std::string_view text) {
    std::string out;
    bool bold = false;
    for (char ch : text) {
        if (ch == '\\')
            out += "\\e";
        else if (ch == '-')
            out += "\\-";
        else if (ch == '`')
            out += (bold = !bold) ? "\\fB" : "\\fR";
        else
            out += ch;
    }
    // An unpaired backtick would otherwise leave everything after this text in bold.
    if (bold) out += "\\fR";
    // A dot or apostrophe starting a line marks a roff request; the zero-width \& in front makes
    // it plain text. It is inserted after the loop, so its own backslash is not escaped.
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

// The font changes are added outside roff(), which would turn their backslashes into printed ones.
// A flag `url` with placeholder URL gives \fB\-\-url\fR \fIURL\fR.
std::string roffFlag(const Flag& flag) {
    std::string text = "\\fB\\-\\-" + roff(flag.name) + "\\fR";
    if (flag.value != FlagValue::none) text += " \\fI" + roff(flag.placeholder) + "\\fR";
    return text;
}

// The usage text's last line: how corvane is installed here.
std::string installHint(const ToolPaths& tools) {
    if (!tools.homebrew.empty()) return "Install: brew install " + std::string(build::brewTapFormula) + '\n';
    return "Install: sudo apt install ./corvane_<version>_<arch>.deb, or build from source\n";
}

}  // namespace

const char* commandDescription(const Command& command, const ToolPaths& tools) {
    // Both tests are needed: a command with no separate text keeps its ordinary description on a
    // system without Homebrew too.
    if (tools.homebrew.empty() && command.descriptionWithoutHomebrew != nullptr)
        return command.descriptionWithoutHomebrew;
    return command.description;
}

std::string_view operandPlaceholder(Operand operand) {
    switch (operand) {
        case Operand::none: return "";
        case Operand::file: return "FILE";
        case Operand::shell: return "SHELL";
        case Operand::command: return "[COMMAND]";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new operand kind is not handled.
    return "";
}

// Goes through the text once and never rescans what it inserted, so a program name that itself
// holds "{prog}" cannot make it loop. Other braces are copied as they are.
std::string withProgName(std::string_view text, std::string_view progName) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        // substr() stops at the end of the text, so a cut-off "{pro" simply does not match. The 6
        // here and below is the length of "{prog}".
        if (text.substr(at, 6) == "{prog}") {
            out += progName;
            at += 6;
        } else {
            out += text[at++];
        }
    }
    return out;
}

// Gives the same parts as the usage line of commandHelpText(), but on one line of any length.
std::string synopsis(const Command& command, std::string_view progName) {
    std::string text = std::string(progName) + " " + std::string(command.name());
    if (command.operand != Operand::none) text += " " + std::string(operandPlaceholder(command.operand));
    for (const Flag* f : shownFlags(command)) text += " [" + flagWithValue(*f) + "]";
    return text;
}

void printUsage(std::ostream& to, const std::string& progName, const ToolPaths& tools) {
    std::string text = "usage: " + progName + " <command>\n\n" + commandList(false, tools);
    text += '\n' + installHint(tools);
    to << text << std::flush;  // one write
}

std::string helpText(std::string_view progName, const ToolPaths& tools) {
    std::string text = "usage: " + std::string(progName) + " <command>\n\n" + commandList(true, tools);
    text += "\nflags:\n" + flagGlossary();
    text += "\nenvironment:\n" + notes(environmentNotes());
    text += "\nexit status:\n" + notes(exitStatusNotes());
    text += '\n' + installHint(tools);
    return text;
}

std::string commandHelpText(const Command& command, std::string_view progName) {
    // Program name and command word form one unit, so wrapping cannot part them.
    std::vector<std::string> units{std::string(progName) + " " + std::string(command.name())};
    if (command.operand != Operand::none) units.emplace_back(operandPlaceholder(command.operand));
    for (const Flag* f : shownFlags(command)) units.push_back("[" + flagWithValue(*f) + "]");
    // 7 is the length of "usage: ": the first line starts after it and later ones line up under
    // the program name.
    std::string text = "usage: " + wrapped(units, 7, 7) + "\n\n";
    // The name is put in before wrapping, so that the line widths count its real length.
    text += wrapped(withProgName(command.about, progName), 0, 0) + "\n\n";
    text += "flags:\n";
    for (const Flag* f : shownFlags(command)) text += flagLine(flagWithValue(*f), flagMeaning(*f));
    text += flagLine("-h, --help", "show this help");
    // The example is not wrapped, as a break would split a command line meant to be copied.
    text += "\nexample:\n  " + withProgName(command.example, progName) + '\n';
    return text;
}

void printCommandHelp(std::ostream& to, const Command& command, std::string_view progName) {
    to << commandHelpText(command, progName) << std::flush;
}

std::string manPage() {
    // Fixed rather than taken from the context, so the page is the same whatever name the tool was
    // started under.
    const std::string prog = "corvane";
    std::string page;
    page += ".TH CORVANE 1 \"\" \"" + roff(AgentVersion::cli) + "\" \"User Commands\"\n";
    page += ".nh\n.ad l\n";  // flag names are neither hyphenated nor spread out
    page += ".SH NAME\n" + prog + " \\- your Claude Code token counts on a leaderboard\n";
    // .RI alternates roman and italic and joins its arguments, which prints [flags] with only the
    // word in italics.
    page += ".SH SYNOPSIS\n.B " + prog + "\n.I command\n.RI [ flags ]\n";
    page += ".SH DESCRIPTION\n" + roff(prog) +
            " reads the transcripts Claude Code keeps on this computer, takes the token counts of every "
            "assistant message and uploads counts only (never prompt text, code, paths or project names) to a "
            "leaderboard site. It shows your standing in the terminal and runs as a background service.\n"
            ".PP\nWithout a command, " +
            prog + " runs \\fBme\\fR. Every command takes \\fB\\-h\\fR or \\fB\\-\\-help\\fR for its own help.\n";
    page += ".SH COMMANDS\n";
    for (const Command& c : commandTable()) {
        // The quotes keep a label containing blanks together as one argument.
        page += ".SS \"" + roff(c.label) + "\"\n";
        page += ".B " + prog + " " + roff(c.name()) + "\n";
        if (c.operand != Operand::none) page += ".I " + roff(operandPlaceholder(c.operand)) + "\n";
        for (const Flag* f : shownFlags(c)) page += "[" + roffFlag(*f) + "]\n";
        // The words after the first are the command's other spellings. The .br puts them on their
        // own line; filling would otherwise run them into the synopsis.
        if (c.words.size() > 1) {
            std::string others;
            for (auto w = c.words.begin() + 1; w != c.words.end(); ++w)
                others += std::string(others.empty() ? "" : ", ") + "\\fB" + roff(*w) + "\\fR";
            page += ".br\nalso " + others + "\n";
        }
        // {prog} is replaced before roff() runs, so the inserted name is escaped like the rest.
        page += ".PP\n" + roff(withProgName(c.about, prog)) + "\n";
        // .TP takes the next line as the tag and what follows as its indented text, so flag and
        // meaning must stay on separate lines.
        for (const Flag* f : shownFlags(c)) page += ".TP\n" + roffFlag(*f) + "\n" + roff(flagMeaning(*f)) + "\n";
        // .nf keeps the example's own line breaks. The closing .fi and .RE must follow, or the
        // rest of the page would stay unfilled and indented.
        page += ".PP\nExample:\n.RS\n.nf\n" + roff(withProgName(c.example, prog)) + "\n.fi\n.RE\n";
    }
    page += ".SH ENVIRONMENT\n";
    for (const Note& n : environmentNotes()) page += ".TP\n.B " + roff(n.name) + "\n" + roff(n.meaning) + "\n";
    page += ".SH \"EXIT STATUS\"\n";
    for (const Note& n : exitStatusNotes()) page += ".TP\n.B " + roff(n.name) + "\n" + roff(n.meaning) + "\n";
    page += ".SH \"SEE ALSO\"\n\\fB" + prog + " completion\\fR prints completions for bash, zsh and fish.\n";
    return page;
}

int runHelp(Context& ctx) {
    // Tested before the operand, so --man prints the whole page even when a command is named.
    if (ctx.hasFlag("man")) {
        ctx.out << manPage() << std::flush;
        return kSuccess;
    }
    if (const auto operands = ctx.operands(); !operands.empty()) {
        const std::string& word = operands.front();
        const Command* command = findCommand(word);
        // A table entry without a body is answered like a word that is not in the table: usage on
        // the error stream and the usage status.
        if (command == nullptr || command->body == nullptr) {
            ctx.err << "unknown command: " << word << '\n';
            printUsage(ctx.err, ctx.progName, ctx.tools);
            return kUsage;
        }
        printCommandHelp(ctx.out, *command, ctx.progName);
        return kSuccess;
    }
    ctx.out << helpText(ctx.progName, ctx.tools) << std::flush;
    return kSuccess;
}

}  // namespace corvane::cli
