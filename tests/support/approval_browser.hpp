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
    // /cli-auth/<action> with the page's token.
    httplib::Result submit(const std::string& action, httplib::Params form);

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
