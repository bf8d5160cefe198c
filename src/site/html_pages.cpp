/*
 * Builds complete HTML pages as strings, with no I/O and no state kept between calls. A caller's
 * plain text is escaped where it meets markup, and the finished fragment is then wrapped in a
 * shared shell that adds the head, inline stylesheet, brand mark and heading. The sign-in page
 * puts its fragment together from top to bottom, and whether a handle is present decides both what
 * is shown and which fields the approve form posts. The result pages use the same shell around a
 * single paragraph.
 */
#include "site/html_pages.hpp"

namespace corvane::site {

// Works byte by byte in one pass. Multi-byte UTF-8 characters come through intact, because their
// bytes never equal one of the five ASCII characters replaced here. Covering both quote marks
// makes the result fit for quoted attribute values as well as element text. Escape a value exactly
// once: a<b becomes a&lt;b, and a second pass would turn that into a&amp;lt;b, which the reader
// would see as a&lt;b.
std::string escapeHtml(const std::string& text) {
    std::string out;
    // Leaves an eighth spare for replacements, so 80 bytes reserve 90. This is only a hint, and
    // the string still grows when more is needed.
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

namespace {

// One stylesheet for every page, inline: the pages' policy allows inline
// styles and nothing else (no scripts, no fetched resources).
const char* const kStyle =
    ":root{--ink:#1d1d1f;--muted:#6e6e73;--line:#e3e3e8;--brand:#e8590c;--brand-dark:#c2410c;--ok:#2b8a3e;"
    "--bad:#c92a2a;--paper:#fff;--back:#f4f4f6}"
    "*{box-sizing:border-box}"
    "body{margin:0;background:var(--back);color:var(--ink);"
    "font:16px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",system-ui,Roboto,\"Helvetica Neue\",Arial,sans-serif}"
    "main{max-width:34rem;margin:3.5rem auto;padding:0 1rem}"
    ".brand{display:flex;align-items:center;gap:.5rem;font-weight:700;font-size:1.1rem;letter-spacing:.01em;"
    "margin-bottom:1rem}"
    ".brand svg{display:block}"
    ".card{background:var(--paper);border:1px solid var(--line);border-radius:14px;padding:1.75rem;"
    "box-shadow:0 1px 2px rgba(0,0,0,.04),0 8px 24px rgba(0,0,0,.06)}"
    "h1{font-size:1.45rem;line-height:1.25;margin:0 0 .5rem}"
    "p{margin:.5rem 0}"
    ".lead{color:var(--muted);margin-bottom:1.25rem}"
    ".account{display:flex;align-items:center;gap:.75rem;border:1px solid var(--line);border-radius:10px;"
    "padding:.75rem 1rem;margin:1rem 0}"
    ".avatar{flex:none;width:2.25rem;height:2.25rem;border-radius:50%;background:var(--brand);color:#fff;"
    "display:flex;align-items:center;justify-content:center;font-weight:700;text-transform:uppercase}"
    ".account small{display:block;color:var(--muted);font-size:.8rem}"
    ".account label{display:block;width:100%}"
    ".account input{display:block;width:100%;margin-top:.35rem;padding:.55rem .7rem;font:inherit;"
    "border:1px solid #c7c7cc;border-radius:8px}"
    ".account input:focus{outline:2px solid var(--brand);outline-offset:1px;border-color:var(--brand)}"
    ".code{font:600 1.05rem/1.4 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;letter-spacing:.06em;"
    "background:var(--back);border-radius:8px;padding:.5rem .75rem;display:inline-block;margin:.25rem 0}"
    "h2{font-size:.8rem;text-transform:uppercase;letter-spacing:.08em;color:var(--muted);margin:1.5rem 0 .5rem}"
    "ul.scope{list-style:none;padding:0;margin:0}"
    "ul.scope li{position:relative;padding:.3rem 0 .3rem 1.75rem}"
    "ul.scope li::before{position:absolute;left:0;top:.3rem;width:1.2rem;text-align:center;font-weight:700}"
    "ul.scope li.yes::before{content:\"\\2713\";color:var(--ok)}"
    "ul.scope li.no::before{content:\"\\2715\";color:var(--bad)}"
    ".decide{display:flex;flex-wrap:wrap;gap:.75rem;margin-top:1.25rem}"
    ".decide form{margin:0}"
    ".decide form:first-child{display:contents}"
    ".decide .account{flex-basis:100%;margin:0 0 .25rem}"
    "button{font:inherit;font-weight:600;border-radius:8px;padding:.6rem 1.4rem;cursor:pointer;"
    "border:1px solid transparent}"
    "button.primary{background:var(--brand);color:#fff}"
    "button.primary:hover{background:var(--brand-dark)}"
    "button.secondary{background:#fff;color:var(--ink);border-color:#c7c7cc}"
    "button.secondary:hover{background:var(--back)}"
    ".error{color:var(--bad);background:#fff5f5;border:1px solid #ffc9c9;border-radius:8px;padding:.6rem .8rem}"
    ".note{color:var(--muted);font-size:.85rem;margin-top:1.25rem}"
    "code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.92em}";

// Three rising bars: the mark beside the name.
const char* const kMark =
    "<svg width=\"28\" height=\"28\" viewBox=\"0 0 28 28\" aria-hidden=\"true\">"
    "<rect width=\"28\" height=\"28\" rx=\"7\" fill=\"#e8590c\"/>"
    "<rect x=\"6\" y=\"15\" width=\"4\" height=\"7\" rx=\"1\" fill=\"#fff\"/>"
    "<rect x=\"12\" y=\"10\" width=\"4\" height=\"12\" rx=\"1\" fill=\"#fff\"/>"
    "<rect x=\"18\" y=\"6\" width=\"4\" height=\"16\" rx=\"1\" fill=\"#fff\"/></svg>";

// The two parameters follow different rules: title is plain text and is escaped here for both
// places it appears, while body is inserted as it is. Callers must therefore escape each value
// they put into body and must not escape the title.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           escapeHtml(title) + " · corvane</title><style>" + kStyle +
           "</style></head><body>\n"
           "<main><div class=\"brand\">" +
           kMark +
           "<span>corvane</span></div>\n"
           "<div class=\"card\">\n<h1>" +
           escapeHtml(title) + "</h1>\n" + body + "\n</div></main>\n</body></html>\n";
}

}  // namespace

std::string approvalPage(const std::string& code, const std::optional<std::string>& handle,
                         const std::string& formToken, const std::optional<std::string>& error) {
    // Built once and placed in both forms, since a browser submits only the fields of the form
    // whose button was pressed. It has no id attributes, so repeating it creates no duplicate ids.
    const std::string codeField = "<input type=\"hidden\" name=\"code\" value=\"" + escapeHtml(code) +
                                  "\"><input type=\"hidden\" name=\"form_token\" value=\"" + escapeHtml(formToken) +
                                  "\">";
    std::string body =
        "<p class=\"lead\">A terminal ran <code>corvane login</code> and asks to sign this computer's agent in to "
        "your account.</p>\n";
    // The presence of the optional decides, not its text: an empty string would still draw an
    // empty alert box.
    if (error) body += "<p class=\"error\" role=\"alert\">" + escapeHtml(*error) + "</p>\n";

    // The avatar letter is cut before escaping, because the first character of an already escaped
    // value could be a lone & from an entity. An empty handle gives an empty avatar, as substr(0,
    // 1) is valid at position 0 of an empty string. The stylesheet does the upper-casing, so
    // "mira" shows M.
    if (handle)
        body += "<div class=\"account\"><div class=\"avatar\">" + escapeHtml(handle->substr(0, 1)) +
                "</div><div><small>Account</small>You are signed in as <strong>" + escapeHtml(*handle) +
                "</strong>.</div></div>\n";
    body += "<p>Sign-in code<br><span class=\"code\">" + escapeHtml(code) +
            "</span></p>\n<p class=\"note\">Approve only if you started <code>corvane login</code> yourself and "
            "your terminal shows this same code.</p>\n";
    body +=
        "<h2>What this device can do</h2>\n<ul class=\"scope\">"
        "<li class=\"yes\">Upload usage counts: tokens per model and day</li>"
        "<li class=\"yes\">Show your rank, streak and totals in the terminal</li>"
        "<li class=\"no\">Send prompt text, code, file paths or project names: it uploads counts only</li>"
        "</ul>\n";
    // The approve form carries a new account's handle; Deny is a form of its
    // own and needs nothing. The approve form lays its parts out in the
    // decision row (display: contents), so both buttons sit side by side.
    body += "<div class=\"decide\"><form method=\"post\" action=\"approve\">" + codeField;
    // Only a browser without an account gets this field, so the approve request carries a handle
    // parameter just in that case. The limits are checked by the browser alone, and whatever
    // receives the POST can't rely on them. The pattern must match the whole value: "ana.b-2"
    // passes and "ana b" does not.
    if (!handle)
        body +=
            "<div class=\"account\"><label for=\"handle\"><small>New account</small>Choose a handle for your "
            "new account<input id=\"handle\" name=\"handle\" required maxlength=\"32\" "
            "autocomplete=\"username\" pattern=\"[A-Za-z0-9._\\-]{1,32}\" "
            "placeholder=\"letters, digits, - _ .\"></label></div>";
    // The approve form is closed before the deny form opens, as HTML does not allow nested forms.
    // It must also stay the first child of the row, because the stylesheet selects it by that
    // position. Both actions are relative, so they resolve beside the page's own address.
    body +=
        "<button class=\"primary\" id=\"approve\" type=\"submit\">Approve</button></form>"
        "<form method=\"post\" action=\"deny\">" +
        codeField + "<button class=\"secondary\" id=\"deny\" type=\"submit\">Deny</button></form></div>\n";
    body +=
        "<p class=\"note\">The agent keeps its token in a private file on that computer. "
        "<code>corvane logout</code> forgets it.</p>";
    return page("Sign in to corvane", body);
}

// Only the message is escaped here, so markup in it shows as text. The title is left to page();
// escaping it here too would display "A & B" as "A &amp; B".
std::string messagePage(const std::string& title, const std::string& message) {
    return page(title, "<p>" + escapeHtml(message) + "</p>");
}

}  // namespace corvane::site
