/*
 * Puts scripted replacements for launchctl, systemctl and brew in place: a constructor prepares a
 * state folder and writes a shell wrapper that starts a Python script with that folder as --state.
 * The C++ and Python sides meet in files there: settings go in through config.json or script.json,
 * and the accessors read the logs and job records afresh at each call. The launchd and systemd
 * destructors end the supervised processes while the folder still exists, since folder_ is
 * destroyed only after the destructor body. Two helpers at the end pass property lists through
 * Python's plistlib.
 */
#include "support/standins.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run_binary.hpp"

namespace corvane::testing {

namespace {

#ifndef CORVANE_STANDINS_DIR
#error "CORVANE_STANDINS_DIR must name tests/support"
#endif

// The stand-ins are Python; the system interpreter starts fastest and needs
// nothing from the environment.
constexpr const char* kPython = "/usr/bin/python3";

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A file that cannot be opened and one that does not parse, such as a record cut short, both give
// nullopt, so callers treat them alike as having no record.
std::optional<nlohmann::json> readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    try {
        return nlohmann::json::parse(in);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool processExists(int pid) { return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The parent of a process, from /proc; 0 when it cannot be read.
int parentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or ')', so the search runs
    // from the end. For "42 (a) b) S 7 1" the rest is " S 7 1", which gives state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

// Arguments in cmdline are separated by null bytes, so `text` is found only within a single
// argument. A process that is gone reads as an empty command line.
bool commandLineContains(int pid, const std::string& text) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find(text) != std::string::npos;
}

}  // namespace

void writeExecutable(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing flushes the buffered text, so a late write error such as a full disk is seen by the
    // check that follows.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    ::chmod(path.c_str(), 0755);
}

bool eventually(const std::function<bool()>& condition, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last look after the deadline: the condition may have come true during the final sleep, and
    // with a timeout of 0 this is the only evaluation.
    return condition();
}

LaunchdStandin::LaunchdStandin() : state_(folder_ / "state"), wrapper_(folder_ / "bin/launchctl") {
    std::filesystem::create_directories(state_);
    // The shell's exec makes the started process the Python one itself, so its exit status and
    // signals reach the caller directly. "$@" keeps arguments with blanks whole, and -I keeps
    // Python's environment variables and user packages out.
    writeExecutable(wrapper_, std::string("#!/bin/sh\nexec ") + kPython + " -I '" + CORVANE_STANDINS_DIR +
                                  "/launchctl' --state '" + state_ + "' \"$@\"\n");
}

namespace {

// Notes every supervisor and its program, then takes the jobs folder away: a
// supervisor that sees it gone kills its program and ends. What is left after
// five seconds is killed by its id.
void endSupervisedJobs(const std::string& state) {
    std::vector<std::pair<int, int>> supervised;  // supervisor, program
    const std::string jobs = state + "/jobs";
    std::error_code ignored;
    // With the error code, a jobs folder that does not exist gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(jobs, ignored)) {
        const auto record = readJson(entry.path().string());
        if (!record) continue;
        const int supervisor = record->value("supervisor_pid", 0);
        // child_pid may be present without being an integer, for instance null, so its type is
        // checked before get; 0 stands for no program.
        const int program = record->contains("child_pid") && (*record)["child_pid"].is_number_integer()
                                ? (*record)["child_pid"].get<int>()
                                : 0;
        // The system may have given a recorded id to an unrelated process since. Only one whose
        // command line names this instance's state folder is noted, and so can be killed later.
        if (supervisor > 0 && commandLineContains(supervisor, state)) supervised.emplace_back(supervisor, program);
    }
    // The notes must be complete by now, because the records holding the ids go with the folder.
    std::filesystem::remove_all(jobs, ignored);
    for (const auto& [supervisor, program] : supervised) {
        // The five seconds count for each supervisor anew. An ended process that its parent has
        // not yet waited for keeps its /proc entry but has an empty command line, so the second
        // test counts it as gone. Below, the program is killed first: once its supervisor is dead
        // it gets another parent and would fail the parentOf check.
        if (eventually([&] { return !processExists(supervisor) || !commandLineContains(supervisor, state); }, 5))
            continue;
        // Still there: end both by their ids, the program only while it is
        // still this supervisor's child.
        if (program > 0 && parentOf(program) == supervisor) ::kill(program, SIGKILL);
        ::kill(supervisor, SIGKILL);
    }
}

// Cuts each line after its first blank: "12.5 start 42" becomes "start 42". A line without a blank
// is kept whole.
std::vector<std::string> eventsWithoutTimes(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& line : lines(readFile(path))) {
        const auto blank = line.find(' ');
        out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
}

// Top-level keys in `settings` replace those in the file and the others stay: {"a":1,"b":2}
// updated with {"b":3} gives {"a":1,"b":3}. A missing or unparsable file counts as an empty
// object.
void mergeConfig(const std::string& state, const nlohmann::json& settings) {
    auto config = readJson(state + "/config.json").value_or(nlohmann::json::object());
    config.update(settings);
    std::ofstream(state + "/config.json", std::ios::trunc) << config.dump();
}

}  // namespace

LaunchdStandin::~LaunchdStandin() { endSupervisedJobs(state_); }

void LaunchdStandin::configure(const nlohmann::json& settings) const { mergeConfig(state_, settings); }

// A log that does not exist yet reads as empty text, so the list is then empty.
std::vector<std::string> LaunchdStandin::calls() const { return lines(readFile(state_ + "/calls.log")); }

std::vector<std::string> LaunchdStandin::events() const { return eventsWithoutTimes(state_ + "/events.log"); }

std::optional<nlohmann::json> LaunchdStandin::job(const std::string& label) const {
    return readJson(state_ + "/jobs/" + label + ".json");
}

// Takes the id from the record alone, without looking whether that process still runs.
std::optional<int> LaunchdStandin::programPid(const std::string& label) const {
    const auto record = job(label);
    if (!record || !record->contains("child_pid") || !(*record)["child_pid"].is_number_integer()) return std::nullopt;
    return (*record)["child_pid"].get<int>();
}

// Goes through the wrapper, so the login acts on the same state folder as the calls of the code
// under test.
void LaunchdStandin::simulateLogin(const std::string& home) const {
    const auto result = runProcess(wrapper_, {"--simulate-login", home}, {});
    if (result.status != 0) throw std::runtime_error("the stand-in launchd could not log in again: " + result.err);
}

SystemdStandin::SystemdStandin(const std::string& home, const std::string& unitFolder)
    : state_(folder_ / "state"), wrapper_(folder_ / "bin/systemctl") {
    std::filesystem::create_directories(state_);
    // Written before the wrapper exists, so the first call already finds these settings. A later
    // configure keeps them unless it names the same keys.
    mergeConfig(state_, {{"home", home}, {"unit_dir", unitFolder}, {"restart_pause", 0.2}});
    writeExecutable(wrapper_, std::string("#!/bin/sh\nexec ") + kPython + " -I '" + CORVANE_STANDINS_DIR +
                                  "/systemctl' --state '" + state_ + "' \"$@\"\n");
}

SystemdStandin::~SystemdStandin() { endSupervisedJobs(state_); }

void SystemdStandin::configure(const nlohmann::json& settings) const { mergeConfig(state_, settings); }

std::vector<std::string> SystemdStandin::calls() const { return lines(readFile(state_ + "/calls.log")); }

std::vector<std::string> SystemdStandin::events() const { return eventsWithoutTimes(state_ + "/events.log"); }

std::string SystemdStandin::journal() const { return readFile(state_ + "/journal.log"); }

std::optional<int> SystemdStandin::programPid(const std::string& unit) const {
    const auto record = readJson(state_ + "/jobs/" + unit + ".json");
    if (!record || !record->contains("child_pid") || !(*record)["child_pid"].is_number_integer()) return std::nullopt;
    return (*record)["child_pid"].get<int>();
}

void SystemdStandin::simulateLogin() const {
    const auto result = runProcess(wrapper_, {"--simulate-login"}, {});
    if (result.status != 0) throw std::runtime_error("the stand-in systemd could not log in again: " + result.err);
}

BrewStandin::BrewStandin(std::string executablePath, nlohmann::json script) : path_(std::move(executablePath)) {
    // Uses path_ because executablePath has been moved from by now. The wrapper lies at the
    // caller's path, outside folder_, and is not removed with it.
    script["wrapper"] = path_;
    std::ofstream(folder_ / "script.json") << script.dump();
    writeExecutable(path_, std::string("#!/bin/sh\nexec ") + kPython + " -I '" + CORVANE_STANDINS_DIR +
                               "/brew' --state '" + folder_.path() + "' \"$@\"\n");
}

std::vector<std::string> BrewStandin::calls() const { return lines(readFile(folder_ / "calls.log")); }

// Gives what the file holds now, or JSON null when it cannot be read.
nlohmann::json BrewStandin::script() const { return readJson(folder_ / "script.json").value_or(nlohmann::json()); }

// Dates and raw data have no JSON form, so json.dumps fails on a list that holds them and this
// throws.
nlohmann::json readPlistWithPython(const std::string& path) {
    const auto result = runProcess(
        kPython,
        {"-I", "-c", "import json, plistlib, sys\nprint(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))", path},
        {});
    if (result.status != 0) throw std::runtime_error("plistlib could not read " + path + ": " + result.err);
    return nlohmann::json::parse(result.out);
}

// A `format` other than "binary" gives XML. A JSON null cannot be stored in a property list: the
// dump fails and this throws, with the file already opened and emptied.
void writePlistWithPython(const std::string& path, const nlohmann::json& value, const std::string& format) {
    const auto result = runProcess(kPython,
                                   {"-I", "-c",
                                    "import json, plistlib, sys\n"
                                    "fmt = plistlib.FMT_BINARY if sys.argv[3] == 'binary' else plistlib.FMT_XML\n"
                                    "plistlib.dump(json.loads(sys.argv[2]), open(sys.argv[1], 'wb'), fmt=fmt)",
                                    path, value.dump(), format},
                                   {});
    if (result.status != 0) throw std::runtime_error("plistlib could not write " + path + ": " + result.err);
}

}  // namespace corvane::testing
