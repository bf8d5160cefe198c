// Whether a newer menu-bar app is published: reads "version.txt" below the
// download base URL and compares it with the running version. Never throws;
// every failure is a sentence ready to show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/http.hpp"
#include "core/protocol/url.hpp"

namespace corvane {

class UpdateChecker {
public:
    static constexpr double standardTimeout = 15;

    struct UpdateInfo {
        std::string version;  // the published text, trimmed
        Url downloadURL;      // downloadBaseURL with "CorvaneAgent.zip" appended
        bool operator==(const UpdateInfo&) const = default;
    };

    struct CheckResult {
        enum class Kind { available, failed, upToDate };
        Kind kind = Kind::upToDate;
        std::optional<UpdateInfo> update;  // available only
        std::string message;               // failed only

        static CheckResult available(UpdateInfo info) { return {Kind::available, std::move(info), {}}; }
        static CheckResult failed(std::string message) { return {Kind::failed, std::nullopt, std::move(message)}; }
        static CheckResult upToDate() { return {Kind::upToDate, std::nullopt, {}}; }
        bool operator==(const CheckResult&) const = default;
    };

    // The build's download base URL (https, the default site's host,
    // "/downloads/"), parsed once on first use.
    static const Url& downloadBaseURL();

    explicit UpdateChecker(double timeout);
    // Reads from `downloadBase` through `session` (which must outlive this
    // value); the unreachable message still names the default site's host.
    UpdateChecker(double timeout, HttpSession& session, Url downloadBase);

    CheckResult checkForUpdate(std::string_view currentVersion) const;

    // True when both texts reduce to exactly three numbers (split on ".",
    // empty pieces dropped, unreadable pieces skipped) and the candidate's
    // are larger at the first position where they differ.
    static bool isNewer(std::string_view candidate, std::string_view current);

private:
    double timeout_;
    HttpSession* session_;
    Url downloadBase_;
};

}  // namespace corvane
