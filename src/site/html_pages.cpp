#include "site/html_pages.hpp"

#include <cstdio>

namespace corvane::site {

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string percentEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

namespace {

std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + escapeHtml(title) + " · corvane</title>"
           "<style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem}"
           "code{font-size:1.2rem}form{display:inline-block;margin:0.5rem 0.5rem 0 0}"
           ".error{color:#b00020}</style></head><body>\n"
           "<h1>" + escapeHtml(title) + "</h1>\n" + body + "\n</body></html>\n";
}

}  // namespace

std::string approvalPage(const std::string& code, const std::optional<std::string>& handle,
                         const std::optional<std::string>& error) {
    const std::string codeField = "<input type=\"hidden\" name=\"code\" value=\"" + escapeHtml(code) + "\">";
    std::string body = "<p>A corvane agent asks to sign in with the code</p>\n<p><code>" + escapeHtml(code) +
                       "</code></p>\n<p>Approve only if you started <code>corvane login</code> yourself and the "
                       "terminal shows the same code.</p>\n";
    if (error) body += "<p class=\"error\">" + escapeHtml(*error) + "</p>\n";
    if (handle) {
        body += "<p>You are signed in as <strong>" + escapeHtml(*handle) + "</strong>.</p>\n";
        body += "<form method=\"post\" action=\"approve\">" + codeField + "<button type=\"submit\">Approve</button></form>";
    } else {
        body += "<form method=\"post\" action=\"approve\">" + codeField +
                "<label>Choose a handle for your new account "
                "<input name=\"handle\" required maxlength=\"32\" pattern=\"[A-Za-z0-9._\\-]{1,32}\"></label> "
                "<button type=\"submit\">Approve</button></form>";
    }
    body += "\n<form method=\"post\" action=\"deny\">" + codeField + "<button type=\"submit\">Deny</button></form>";
    return page("Sign in to corvane", body);
}

std::string messagePage(const std::string& title, const std::string& message) {
    return page(title, "<p>" + escapeHtml(message) + "</p>");
}

}  // namespace corvane::site
