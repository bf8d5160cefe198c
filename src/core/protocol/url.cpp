/*
 * Parses http and https URLs with libcurl's URL API and derives new ones from them. Deriving
 * methods load the stored text into a fresh CURLU handle, change parts there and read the text
 * back into a copy, so the source object stays as it was. Both path-appending methods encode their
 * input first and hand the finished path to withPath.
 */
#include "core/protocol/url.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace corvane {

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    // libcurl allocates the returned string, so it is copied and then released with curl_free. An
    // absent part comes back as an error code and becomes nullopt.
    if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out = value;
    curl_free(value);
    return out;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Expects raw text: "%" is in neither allowed set, so "%20" would become "%2520". Encoding goes
// byte by byte, giving a multi-byte UTF-8 character one escape per byte.
std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps bytes from 0x80 up positive, so c >> 4 stays a valid index into hex.
    for (unsigned char c : text) {
        if (isUnreserved(c) || alsoAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

}  // namespace

std::string percentEncodePathSegment(std::string_view segment) { return percentEncode(segment, "!$&'()*+,;=:@"); }

std::string percentEncodeQueryComponent(std::string_view component) { return percentEncode(component, ""); }

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    CurlUrl u(curl_url());
    if (!u) return std::nullopt;
    // A string_view need not end in a null byte, which curl_url_set relies on.
    const std::string owned(text);
    // No default scheme: "example.com" is not an absolute URL.
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    auto full = part(u.get(), CURLUPART_URL);
    if (!scheme || !host || !full || host->empty()) return std::nullopt;
    if (*scheme != "http" && *scheme != "https") return std::nullopt;
    Url url;
    url.text_ = *full;
    url.scheme_ = *scheme;
    url.host_ = *host;
    url.path_ = part(u.get(), CURLUPART_PATH).value_or("/");
    if (url.path_.empty()) url.path_ = "/";
    char* port = nullptr;
    // The flag makes libcurl report the scheme's port when the URL names none, such as 443 for
    // https. The text above was read without it and gains no ":443".
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
        url.port_ = std::atoi(port);
        curl_free(port);
    }
    return url;
}

Url Url::withoutUserInfo() const {
    CurlUrl u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text_.c_str(), 0) != CURLUE_OK) return *this;
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    Url out = *this;
    out.text_ = part(u.get(), CURLUPART_URL).value_or(text_);
    return out;
}

Url Url::appendingPath(std::string_view relative) const {
    std::string path = path_;
    if (path.empty() || path.back() != '/') path.push_back('/');
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    size_t start = 0;
    bool first = true;
    // With <=, a trailing slash survives: for "a/" the second round starts at 2, the size, and
    // appends "/" plus an empty segment.
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const size_t end = slash == std::string_view::npos ? relative.size() : slash;
        if (!first) path.push_back('/');
        path += percentEncodePathSegment(relative.substr(start, end - start));
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return withPath(std::move(path));
}

Url Url::appendingPathSegment(std::string_view segment) const {
    std::string path = path_;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += percentEncodePathSegment(segment);
    return withPath(std::move(path));
}

Url Url::withPath(std::string path) const {
    CurlUrl u(curl_url());
    curl_url_set(u.get(), CURLUPART_URL, text_.c_str(), 0);
    curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0);
    Url out = *this;
    out.text_ = part(u.get(), CURLUPART_URL).value_or(text_);
    // Kept in step with text_, because a further append builds on path_, as when an id is added
    // below "api/projects".
    out.path_ = std::move(path);
    return out;
}

Url Url::withQuery(const std::vector<std::pair<std::string, std::string>>& items) const {
    std::string query;
    // Pairs keep their order and duplicates: a = "1 2", b = "x&y" gives "a=1%202&b=x%26y".
    for (const auto& [name, value] : items) {
        if (!query.empty()) query.push_back('&');
        query += percentEncodeQueryComponent(name) + "=" + percentEncodeQueryComponent(value);
    }
    CurlUrl u(curl_url());
    curl_url_set(u.get(), CURLUPART_URL, text_.c_str(), 0);
    // Null removes the query when there are no pairs. A fragment is left in place here, unlike in
    // withPath.
    curl_url_set(u.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0);
    Url out = *this;
    out.text_ = part(u.get(), CURLUPART_URL).value_or(text_);
    return out;
}

}  // namespace corvane
