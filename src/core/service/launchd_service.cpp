/*
 * Runs the background job as a launchd agent by writing a property list and calling launchctl, and
 * reads the settings back from that list. Start and stop both clear out the legacy labels first,
 * then set whether the job is enabled, then tear down a loaded job; start writes the list before
 * that and bootstraps it at the end. Whether the job is loaded is asked of launchctl each time,
 * since no state is kept here between calls. Reading the settings needs only the file, so it works
 * for a stopped job too.
 */
#include "core/service/launchd_service.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/protocol/text.hpp"

namespace corvane {

namespace {

// Labels earlier releases gave the same job, removed by every start and stop.
constexpr const char* kLegacyLabels[] = {"com.corvane.quenlow", "com.quenlow.cli"};

constexpr const char* kTool = "launchctl";
// Takes the place of an exit status when the program did not start, which lets callers report
// "unavailable" instead of "refused".
constexpr int kCouldNotLaunch = -1;
constexpr const char* kCouldNotLaunchText = "could not launch launchctl";

constexpr int kExitTimeOutSeconds = 10;
// 120 polls with 0.1 s pauses wait about 12 s, longer than the 10 s ExitTimeOut, so launchd can
// kill a slow job before the wait gives up.
constexpr int kTeardownPolls = 120;
constexpr double kTeardownPollPause = 0.1;
constexpr int kBootstrapAttempts = 5;
constexpr int kBootstrapPauseStepMilliseconds = 200;

// plist_free releases a node with everything below it, so only the root of a tree needs an owner.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::string serialisePropertyList(const std::vector<std::string>& arguments, const std::string& logPath) {
    // Keys in the order launchd's documentation lists them; exactly these eight.
    PlistPtr root(plist_new_dict());
    plist_t dict = root.get();
    plist_dict_set_item(dict, "Label", plist_new_string(LaunchdService::label));
    // Has no owner of its own until it is put into the dictionary, which then frees it together
    // with the root.
    plist_t programArguments = plist_new_array();
    for (const auto& a : arguments) plist_array_append_item(programArguments, plist_new_string(a.c_str()));
    plist_dict_set_item(dict, "ProgramArguments", programArguments);
    plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(1));
    // Together with RunAtLoad this starts the job as soon as it is loaded and again whenever it
    // exits, so ending it for good takes a bootout, not just a kill.
    plist_dict_set_item(dict, "KeepAlive", plist_new_bool(1));
    plist_dict_set_item(dict, "ProcessType", plist_new_string("Background"));
    plist_dict_set_item(dict, "StandardOutPath", plist_new_string(logPath.c_str()));
    plist_dict_set_item(dict, "StandardErrorPath", plist_new_string(logPath.c_str()));
    plist_dict_set_item(dict, "ExitTimeOut", plist_new_uint(kExitTimeOutSeconds));

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    if (xml == nullptr) throw Error("could not serialise the launch agent's property list");
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// ProgramArguments of a property list in any format; nothing unless the top
// level is a dictionary and ProgramArguments an array of strings with at
// least one element.
std::optional<std::vector<std::string>> programArgumentsOf(const std::string& data) {
    // The parser takes a 32-bit length; a larger size would be cut short by the cast below.
    if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &parsed);
    PlistPtr root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    // Borrowed from the root, as are the array's items, so none of them may be freed here.
    plist_t array = plist_dict_get_item(root.get(), "ProgramArguments");
    if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) return std::nullopt;
    const uint32_t count = plist_array_get_size(array);
    if (count == 0) return std::nullopt;
    std::vector<std::string> arguments;
    arguments.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(array, i);
        // One element of another type discards the whole list, because skipping it would shift the
        // later words and could pair a flag with the wrong value.
        if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
        char* value = nullptr;
        // The library hands out an allocated copy, which is freed once the vector has its own.
        plist_get_string_val(item, &value);
        if (value == nullptr) return std::nullopt;
        arguments.emplace_back(value);
        free(value);
    }
    return arguments;
}

}  // namespace

LaunchdService::LaunchdService(const std::string& home)
    : LaunchdService(home, ToolPaths::system().launchctl, realSleeper()) {}

LaunchdService::LaunchdService(const std::string& home, std::string launchctlPath, Sleeper sleeper)
    : LaunchdService(home, std::move(launchctlPath), std::move(sleeper), static_cast<uint32_t>(::getuid())) {}

LaunchdService::LaunchdService(const std::string& home, std::string launchctlPath, Sleeper sleeper, uint32_t uid)
    : plistPath_(files::join(files::join(home, "Library/LaunchAgents"), std::string(label) + ".plist")),
      logPath_(files::join(home, "Library/Logs/Corvane/corvane.log")),
      uid_(uid),
      launchAgentsDir_(files::join(home, "Library/LaunchAgents")),
      launchctlPath_(std::move(launchctlPath)),
      sleeper_(std::move(sleeper)) {}

// For user id 501 this is "gui/501", and the job's target is "gui/501/com.corvane.cli".
std::string LaunchdService::domainTarget() const { return "gui/" + std::to_string(uid_); }

std::string LaunchdService::jobTarget() const { return domainTarget() + "/" + label; }

LaunchdService::CallResult LaunchdService::launchctl(const std::vector<std::string>& arguments) const {
    const auto outcome = process::runCapturing(launchctlPath_, arguments, process::Capture::standardOutputAndError);
    if (!outcome) return {kCouldNotLaunch, kCouldNotLaunchText};
    return {outcome->status, decodeUTF8Lossy(outcome->output)};
}

void LaunchdService::writePlist(const ServiceConfig& config) const {
    // Arguments first: an interval that cannot be written fails before any file changes.
    const auto arguments = jobArguments(config);
    files::createDirectories(files::parentPath(plistPath_), 0755);
    files::createDirectories(files::parentPath(logPath_), 0755);
    files::writeAtomically(plistPath_, serialisePropertyList(arguments, logPath_), 0644);
}

void LaunchdService::unloadLegacy() const {
    for (const char* legacy : kLegacyLabels) {
        const std::string target = domainTarget() + "/" + legacy;
        // The print call comes first so that bootout is sent only for a label that is loaded. The
        // file is removed in either case, since launchd would load it again at the next login.
        if (launchctl({"print", target}).status == 0) launchctl({"bootout", target});
        ::unlink(files::join(launchAgentsDir_, std::string(legacy) + ".plist").c_str());
    }
}

bool LaunchdService::waitForTeardown() const {
    // The result is ignored: what counts is whether print still finds the job, because its process
    // may take a while to end.
    launchctl({"bootout", jobTarget()});
    for (int poll = 0; poll < kTeardownPolls; ++poll) {
        if (launchctl({"print", jobTarget()}).status != 0) return true;
        sleeper_(kTeardownPollPause);
    }
    // One more look after the last pause, so a job that ended during it still counts as gone.
    return launchctl({"print", jobTarget()}).status != 0;
}

bool LaunchdService::isLoaded() const { return launchctl({"print", jobTarget()}).status == 0; }

std::string LaunchdService::start(const ServiceConfig& config) const {
    // Legacy jobs go first, so that an old label does not keep running the same work beside the
    // new job.
    unloadLegacy();
    writePlist(config);
    // A job that `stop` disabled cannot be bootstrapped until it is enabled;
    // enabling one that never was disabled changes nothing.
    if (launchctl({"enable", jobTarget()}).status == kCouldNotLaunch)
        throw ServiceError::unavailable(kTool, kCouldNotLaunchText);
    // The label has to be free before the bootstrap below, since launchd will not load a second
    // job under one that is still in use.
    if (isLoaded() && !waitForTeardown())
        throw ServiceError::refused(kTool,
                                    "the previous instance did not stop within 10s -- it may be mid-sync; try "
                                    "again shortly");

    // Declared outside the loop because the error after it quotes the output of the final attempt.
    CallResult last{0, ""};
    for (int attempt = 1; attempt <= kBootstrapAttempts; ++attempt) {
        last = launchctl({"bootstrap", domainTarget(), plistPath_});
        if (last.status == 0) return logPath_;
        // The pause grows with each attempt: 1 * 200 / 1000.0 is 0.2 s, the fifth is 1 s, and five
        // failures add up to 3 s. The divisor must stay a floating-point number, as integer
        // division would turn the first four pauses into 0.
        sleeper_(attempt * kBootstrapPauseStepMilliseconds / 1000.0);
    }
    throw ServiceError::refused(kTool, std::string(trimWhitespaceAndNewlines(last.output)));
}

void LaunchdService::stop() const {
    unloadLegacy();
    // Disabled first, so that launchd does not load it again at the next
    // login even when the teardown below times out.
    if (launchctl({"disable", jobTarget()}).status == kCouldNotLaunch)
        throw ServiceError::unavailable(kTool, kCouldNotLaunchText);
    // Returning here still leaves the job disabled, which is what keeps it from starting at the
    // next login.
    if (!isLoaded()) return;
    if (!waitForTeardown())
        throw ServiceError::refused(kTool, "did not stop within 10s -- it may be mid-sync; try again shortly");
}

std::optional<ServiceConfig> LaunchdService::currentConfig() const {
    const auto data = files::readAll(plistPath_);
    if (!data) return std::nullopt;
    const auto arguments = programArgumentsOf(*data);
    if (!arguments) return std::nullopt;
    return configFromJobArguments(*arguments);
}

}  // namespace corvane
