// An absolute http(s) URL, parsed and normalised by libcurl's URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class Url {
public:
    // Nothing unless `text` is an absolute http or https URL with a host.
    static std::optional<Url> parse(std::string_view text);

    // The normalised absolute text, e.g. "https://example.com/base/".
    const std::string& absoluteString() const { return text_; }
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    // Path as it stands in the URL, percent-encoded, at least "/".
    const std::string& path() const { return path_; }
    // The port a connection goes to: the URL's own, else 80 or 443.
    int port() const { return port_; }

    // This URL without user name and password ("user:pass@"): the form that
    // is shown to the user and written to the agent state.
    Url withoutUserInfo() const;

    // This URL with `relative` appended below its path: exactly one "/"
    // between the base path and `relative`, each "/"-separated segment of
    // `relative` percent-encoded, query and fragment dropped.
    Url appendingPath(std::string_view relative) const;

    // This URL with `segment` appended below its path as exactly one more
    // path segment (exactly one "/" between): every character a segment may
    // not carry, "/" included, is percent-encoded; query and fragment dropped.
    Url appendingPathSegment(std::string_view segment) const;

    // This URL with its query replaced by the given name=value pairs, each
    // percent-encoded as a query component.
    Url withQuery(const std::vector<std::pair<std::string, std::string>>& items) const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    // This URL with `path` (already percent-encoded) as its path, query and
    // fragment dropped.
    Url withPath(std::string path) const;

    std::string text_, scheme_, host_, path_;
    int port_ = 0;
};

// Percent-encodes everything outside the RFC 3986 unreserved set plus the
// sub-delimiters, ":" and "@" that a path segment may carry unencoded.
std::string percentEncodePathSegment(std::string_view segment);
// Percent-encodes a query name or value (unreserved characters stay).
std::string percentEncodeQueryComponent(std::string_view component);

}  // namespace corvane
