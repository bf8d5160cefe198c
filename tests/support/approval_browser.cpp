/*
 * Plays a browser against the approval page over HTTP, carrying cookies and the form token from
 * one request to the next. submit loads the page through openPage, which stores both, then hands
 * the form to post. Each request uses a new client, so this state lives in the object and not in a
 * connection.
 */
#include "support/approval_browser.hpp"

#include <stdexcept>
#include <utility>

namespace corvane::testing {

namespace {

std::string formTokenIn(const std::string& html) {
    const std::string marker = "name=\"form_token\" value=\"";
    const size_t at = html.find(marker);
    if (at == std::string::npos) return {};
    return html.substr(at + marker.size(), html.find('"', at + marker.size()) - at - marker.size());
}

}  // namespace

ApprovalBrowser::ApprovalBrowser(std::string siteUrl) : siteUrl_(std::move(siteUrl)) {
    // "http://HOST:PORT/"
    const size_t hostAt = siteUrl_.find("://");
    const size_t colon = siteUrl_.find(':', hostAt + 3);
    if (hostAt == std::string::npos || colon == std::string::npos)
        throw std::invalid_argument("not a site URL with a port: " + siteUrl_);
    host_ = siteUrl_.substr(hostAt + 3, colon - hostAt - 3);
    port_ = std::stoi(siteUrl_.substr(colon + 1));
}

httplib::Headers ApprovalBrowser::cookieHeaders() const {
    httplib::Headers headers;
    std::string header;
    for (const auto& [name, value] : cookies_) header += (header.empty() ? "" : "; ") + name + "=" + value;
    if (!header.empty()) headers.emplace("Cookie", header);
    return headers;
}

void ApprovalBrowser::keepCookies(const httplib::Result& result) {
    if (!result) return;
    for (const auto& [name, value] : result->headers) {
        if (name != "Set-Cookie") continue;
        const size_t equals = value.find('='), end = value.find(';');
        // "sid=abc; Path=/" is kept as sid with the value abc: attributes are dropped, and a later
        // cookie of the same name replaces it.
        cookies_[value.substr(0, equals)] = value.substr(equals + 1, end - equals - 1);
    }
}

httplib::Result ApprovalBrowser::openPage(const std::string& userCode) {
    httplib::Client client(host_, port_);
    auto page = client.Get("/cli-auth/approve", httplib::Params{{"code", userCode}}, cookieHeaders());
    keepCookies(page);
    // A failed request or a page without a token leaves the earlier token in place.
    if (page && !formTokenIn(page->body).empty()) formToken_ = formTokenIn(page->body);
    return page;
}

httplib::Result ApprovalBrowser::submit(const std::string& action, httplib::Params form) {
    if (form.count("code") > 0) openPage(form.find("code")->second);
    // A token given by the caller wins. Params is a multimap, so an unconditional emplace would
    // send two.
    if (form.count("form_token") == 0) form.emplace("form_token", formToken_);
    return post(action, form, {{"Origin", origin()}});
}

httplib::Result ApprovalBrowser::post(const std::string& action, const httplib::Params& form,
                                      httplib::Headers headers) {
    headers.merge(cookieHeaders());
    httplib::Client client(host_, port_);
    auto result = client.Post(("/cli-auth/" + action).c_str(), headers, form);
    keepCookies(result);
    return result;
}

}  // namespace corvane::testing
