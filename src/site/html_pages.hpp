// The browser side of sign-in: the approval page and its result pages. Every
// inserted value goes through escapeHtml; state changes only by POST forms.
#pragma once

#include <optional>
#include <string>

namespace corvane::site {

// &, <, >, " and ' as character references.
std::string escapeHtml(const std::string& text);

// The approval page for a pending code (its user code). With a signed-in
// browser (`handle`) it offers Approve and Deny for that account; without one,
// Approve asks for a handle for a new account. Both forms carry `formToken`.
// `error` is shown above the forms.
std::string approvalPage(const std::string& code, const std::optional<std::string>& handle,
                         const std::string& formToken, const std::optional<std::string>& error = std::nullopt);

// A page with a title and one paragraph of message.
std::string messagePage(const std::string& title, const std::string& message);

}  // namespace corvane::site
