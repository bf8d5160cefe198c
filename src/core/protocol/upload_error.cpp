#include "core/protocol/upload_error.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

#include "core/platform/text_pieces.hpp"
#include "core/platform/utf8.hpp"

namespace corvane {

namespace {

constexpr size_t summaryCharacters = 200;

std::string describe(UploadError::Kind kind, const std::vector<std::string>& fields, int64_t retryAfter, int status,
                     const std::string& body) {
    switch (kind) {
        case UploadError::Kind::forbiddenFields:
            return "Refused by server: forbidden fields " + terminalSafe(text::join(fields, ", "));
        case UploadError::Kind::rateLimited: return "Rate limited. Retry in " + std::to_string(retryAfter) + "s.";
        case UploadError::Kind::server:
            return "Server error " + std::to_string(status) + ": " + UploadError::summarize(body);
        case UploadError::Kind::unauthorized: return "Agent token is invalid or was revoked.";
    }
    return "Server error";
}

// Byte offset just past the first `count` grapheme clusters of `text`, or
// nothing when `text` has at most `count` of them. Works on the UTF-8 in
// place, so a huge body is never copied.
std::optional<size_t> prefixOfClusters(std::string_view text, size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> owned(ut, &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break data, fall back to code points: never split one.
        size_t at = 0, seen = 0;
        while (at < text.size() && seen < count) {
            at = utf8::nextCodePoint(text, at);
            ++seen;
        }
        return at < text.size() ? std::optional<size_t>(at) : std::nullopt;
    }
    breaks->setText(ut, status);
    int32_t boundary = breaks->first();
    for (size_t seen = 0; seen < count; ++seen) {
        boundary = breaks->next();
        if (boundary == icu::BreakIterator::DONE) return std::nullopt;
    }
    if (static_cast<size_t>(boundary) >= text.size()) return std::nullopt;
    return static_cast<size_t>(boundary);
}

}  // namespace

UploadError::UploadError(Kind kind, std::vector<std::string> fields, int64_t retryAfter, int status, std::string body)
    : Error(describe(kind, fields, retryAfter, status, body)),
      kind_(kind),
      fields_(std::move(fields)),
      retryAfter_(retryAfter),
      status_(status),
      body_(std::move(body)) {}

UploadError UploadError::forbiddenFields(std::vector<std::string> fields) {
    return UploadError(Kind::forbiddenFields, std::move(fields), 0, 0, {});
}

UploadError UploadError::rateLimited(int64_t retryAfter) {
    return UploadError(Kind::rateLimited, {}, retryAfter, 0, {});
}

UploadError UploadError::server(int status, std::string body) {
    return UploadError(Kind::server, {}, 0, status, std::move(body));
}

IncompleteDeliveryError::IncompleteDeliveryError(int64_t sent, int64_t received)
    : Error("The server confirmed " + std::to_string(received) + " of " + std::to_string(sent) + " samples sent."),
      sent_(sent),
      received_(received) {}

UploadError UploadError::unauthorized() { return UploadError(Kind::unauthorized, {}, 0, 0, {}); }

std::string UploadError::summarize(std::string_view body) {
    // Bodies are stored lossily decoded, but a caller may hand raw bytes.
    const std::string valid = isValidUTF8(body) ? std::string() : decodeUTF8Lossy(body);
    const std::string_view trimmed = trimWhitespaceAndNewlines(valid.empty() ? body : std::string_view(valid));
    if (looksLikeMarkup(trimmed)) return "unexpected response (check the server URL)";
    // Shown on a terminal and written to the service log: no escape
    // sequences, no line breaks that would forge a log line.
    const std::string safe = terminalSafe(trimmed);
    const auto cut = prefixOfClusters(safe, summaryCharacters);
    if (!cut) return safe;
    return safe.substr(0, *cut) + "\u2026";
}

}  // namespace corvane
