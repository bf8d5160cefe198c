// A browser on the site's approval page, as the site expects one: it keeps
// the cookies the site sets, opens the page before sending one of its forms,
// and sends the form with the page's form token from the site's own origin.
//
//   ApprovalBrowser browser(site.url());
//   auto answer = browser.submit("approve", {{"code", userCode}, {"handle", "ada"}});
#pragma once

#include <httplib.h>

#include <map>
#include <string>

namespace corvane::testing {

class ApprovalBrowser {
public:
    // `siteUrl`: "http://127.0.0.1:PORT/".
    explicit ApprovalBrowser(std::string siteUrl);

    // Opens the approval page of `userCode`.
    httplib::Result openPage(const std::string& userCode);
    // Opens the page of the form's code, then posts the form to
    // /cli-auth/<action> with the page's token, from the site's origin.
    httplib::Result submit(const std::string& action, httplib::Params form);
    // Posts `form` exactly as given to /cli-auth/<action>, with the cookies
    // and `headers` (Origin, Referer, ... as a hostile page would send them).
    httplib::Result post(const std::string& action, const httplib::Params& form, httplib::Headers headers = {});

    // The form token of the last page that carried one.
    const std::string& formToken() const { return formToken_; }
    // "http://127.0.0.1:PORT": what a browser sends as the site's Origin.
    std::string origin() const { return siteUrl_.substr(0, siteUrl_.size() - 1); }

private:
    std::string siteUrl_;
    std::string host_;
    int port_ = 0;
    std::map<std::string, std::string> cookies_;
    std::string formToken_;

    httplib::Headers cookieHeaders() const;
    void keepCookies(const httplib::Result& result);
};

}  // namespace corvane::testing
