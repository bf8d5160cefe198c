// `completion SHELL`: completion scripts for bash, zsh and fish, written from
// the command table so that they know every command and flag.
#include <cctype>
#include <ostream>
#include <vector>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "core/protocol/text.hpp"

namespace corvane::cli {

namespace {

std::string commandNames() {
    std::string names;
    for (const Command& c : commandTable())
        if (c.body != nullptr) names += (names.empty() ? "" : " ") + std::string(c.name());
    return names;
}

std::string choiceList(const Flag& flag) {
    std::string words;
    for (std::string_view w : choiceWords(flag)) words += (words.empty() ? "" : " ") + std::string(w);
    return words;
}

// A name usable in a shell function's name.
std::string identifier(std::string_view progName) {
    std::string id;
    for (char ch : progName) id += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    return id;
}

// Text inside single quotes: bash and zsh close, escape and reopen; fish
// escapes with a backslash.
std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

std::string fishQuoted(std::string_view text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "'";
}

std::string bash(std::string_view prog) {
    const std::string fn = "_" + identifier(prog);
    std::string s;
    s += "# bash completion for " + std::string(prog) + ", made by `" + std::string(prog) + " completion bash`\n";
    s += fn + "_folders() {\n";
    s += "    # a comma-separated list: complete its last folder\n";
    s += "    local head=\n";
    s += "    [[ $1 == *,* ]] && head=${1%,*},\n";
    s += "    local IFS=$'\\n'\n";
    s += "    COMPREPLY=($(compgen -d -- \"${1##*,}\"))\n";
    s += "    COMPREPLY=(\"${COMPREPLY[@]/#/$head}\")\n";
    s += "}\n";
    s += fn + "() {\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n";
    s += "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
    s += "    # --flag=value arrives as three words: --flag, =, value\n";
    s += "    if [[ $cur == = ]]; then\n";
    s += "        cur=\n";
    s += "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n";
    s += "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n";
    s += "    fi\n";
    s += "    COMPREPLY=()\n";
    s += "    if ((COMP_CWORD == 1)); then\n";
    s += "        COMPREPLY=($(compgen -W \"" + commandNames() + "\" -- \"$cur\"))\n";
    s += "        return 0\n";
    s += "    fi\n";
    s += "    case ${COMP_WORDS[1]} in\n";
    for (const Command& c : commandTable()) {
        if (c.body == nullptr) continue;
        std::string words;
        for (const char* w : c.words) words += (words.empty() ? "" : "|") + std::string(w);
        s += "    " + words + ")\n";
        std::string values;
        for (const Flag* f : shownFlags(c)) {
            if (f->value == FlagValue::none) continue;
            values += "        --" + std::string(f->name) + ") ";
            if (f->value == FlagValue::folders)
                values += fn + "_folders \"$cur\"";
            else if (f->value == FlagValue::choice)
                values += "COMPREPLY=($(compgen -W \"" + choiceList(*f) + "\" -- \"$cur\"))";
            else
                values += ":";
            values += "; return 0 ;;\n";
        }
        if (!values.empty()) s += "        case $prev in\n" + values + "        esac\n";
        std::string flags;
        for (const Flag* f : shownFlags(c)) flags += "--" + std::string(f->name) + " ";
        flags += "--help";
        std::string operand;
        switch (c.operand) {
            case Operand::none: break;
            case Operand::file:
                operand = "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
                break;
            case Operand::shell: operand = "COMPREPLY=($(compgen -W \"bash zsh fish\" -- \"$cur\"))"; break;
            case Operand::command: operand = "COMPREPLY=($(compgen -W \"" + commandNames() + "\" -- \"$cur\"))"; break;
        }
        if (operand.empty()) {
            s += "        COMPREPLY=($(compgen -W \"" + flags + "\" -- \"$cur\"))\n";
        } else {
            s += "        if [[ $cur == -* ]]; then\n";
            s += "            COMPREPLY=($(compgen -W \"" + flags + "\" -- \"$cur\"))\n";
            s += "        else\n";
            s += "            " + operand + "\n";
            s += "        fi\n";
        }
        s += "        ;;\n";
    }
    s += "    esac\n";
    s += "    return 0\n";
    s += "}\n";
    s += "complete -F " + fn + " " + std::string(prog) + "\n";
    return s;
}

// Inside an _arguments description: brackets and colons are its syntax.
std::string zshDescription(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (ch == '[' || ch == ']' || ch == ':' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

std::string zsh(std::string_view prog, const ToolPaths& tools) {
    const std::string fn = "_" + identifier(prog);
    std::string s;
    s += "#compdef " + std::string(prog) + "\n";
    s += "# zsh completion for " + std::string(prog) + ", made by `" + std::string(prog) + " completion zsh`\n\n";
    s += fn + "() {\n";
    s += "    local -a commands\n";
    s += "    commands=(\n";
    for (const Command& c : commandTable()) {
        if (c.body == nullptr) continue;
        const char* line = commandDescription(c, tools);
        const std::string description = line != nullptr ? line : "print the version";
        s += "        " + singleQuoted(std::string(c.name()) + ":" + zshDescription(description)) + "\n";
    }
    s += "    )\n";
    s += "    if ((CURRENT == 2)); then\n";
    s += "        _describe -t commands " + singleQuoted(std::string(prog) + " command") + " commands\n";
    s += "        return\n";
    s += "    fi\n";
    s += "    shift words\n";
    s += "    ((CURRENT--))\n";
    s += "    case $words[1] in\n";
    for (const Command& c : commandTable()) {
        if (c.body == nullptr) continue;
        std::string words;
        for (const char* w : c.words) words += (words.empty() ? "" : "|") + std::string(w);
        s += "    " + words + ")\n";
        s += "        _arguments -S";
        for (const Flag* f : shownFlags(c)) {
            std::string spec = "--" + std::string(f->name);
            if (f->value != FlagValue::none) spec += "=";
            spec += "[" + zshDescription(f->help) + "]";
            switch (f->value) {
                case FlagValue::none: break;
                case FlagValue::folders:
                    spec += ":" + zshDescription(f->placeholder) + ":_sequence _directories";
                    break;
                case FlagValue::choice:
                    spec += ":" + zshDescription(f->placeholder) + ":(" + choiceList(*f) + ")";
                    break;
                default: spec += ":" + zshDescription(f->placeholder) + ": "; break;
            }
            s += " \\\n            " + singleQuoted(spec);
        }
        s += " \\\n            '(- *)'{-h,--help}'[show this help]'";
        switch (c.operand) {
            case Operand::none: break;
            case Operand::file: s += " \\\n            '1:file:_files'"; break;
            case Operand::shell: s += " \\\n            '1:shell:(bash zsh fish)'"; break;
            case Operand::command: s += " \\\n            '::command:(" + commandNames() + ")'"; break;
        }
        s += "\n        ;;\n";
    }
    s += "    esac\n";
    s += "}\n\n";
    s += fn + " \"$@\"\n";
    return s;
}

std::string fish(std::string_view prog, const ToolPaths& tools) {
    const std::string head = "complete -c " + std::string(prog);
    std::string s;
    s += "# fish completion for " + std::string(prog) + ", made by `" + std::string(prog) + " completion fish`\n";
    s += head + " -f\n";
    for (const Command& c : commandTable()) {
        if (c.body == nullptr) continue;
        const char* line = commandDescription(c, tools);
        const std::string description = line != nullptr ? line : "print the version";
        s += head + " -n __fish_use_subcommand -a " + std::string(c.name()) + " -d " + fishQuoted(description) + "\n";
    }
    for (const Command& c : commandTable()) {
        if (c.body == nullptr) continue;
        const std::string when = " -n " + fishQuoted("__fish_seen_subcommand_from " + std::string(c.name()));
        for (const Flag* f : shownFlags(c)) {
            s += head + when + " -l " + std::string(f->name);
            switch (f->value) {
                case FlagValue::none: break;
                case FlagValue::folders: s += " -x -a '(__fish_complete_directories)'"; break;
                case FlagValue::choice: s += " -x -a " + fishQuoted(choiceList(*f)); break;
                default: s += " -x"; break;
            }
            s += " -d " + fishQuoted(f->help) + "\n";
        }
        s += head + when + " -s h -l help -d 'show this help'\n";
        switch (c.operand) {
            case Operand::none: break;
            case Operand::file: s += head + when + " -F\n"; break;
            case Operand::shell: s += head + when + " -x -a 'bash zsh fish'\n"; break;
            case Operand::command: s += head + when + " -x -a " + fishQuoted(commandNames()) + "\n"; break;
        }
    }
    return s;
}

}  // namespace

std::optional<std::string> completionScript(std::string_view shell, std::string_view progName, const ToolPaths& tools) {
    if (shell == "bash") return bash(progName);
    if (shell == "zsh") return zsh(progName, tools);
    if (shell == "fish") return fish(progName, tools);
    return std::nullopt;
}

int runCompletion(Context& ctx) {
    const auto operands = ctx.operands();
    const Command& command = *findCommand("completion");
    const auto script = operands.empty() ? std::nullopt : completionScript(operands.front(), ctx.progName, ctx.tools);
    if (!script) {
        if (!operands.empty())
            ctx.err << ctx.progName << " completion: no completion for \"" << terminalSafe(operands.front())
                    << "\": bash, zsh or fish\n";
        ctx.err << "usage: " << synopsis(command, ctx.progName) << '\n' << std::flush;
        return kUsage;
    }
    ctx.out << *script << std::flush;
    return kSuccess;
}

}  // namespace corvane::cli
