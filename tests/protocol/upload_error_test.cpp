#include "core/protocol/upload_error.hpp"

#include <gtest/gtest.h>

#include "core/platform/error.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/text.hpp"
#include "core/protocol/uploader.hpp"

namespace corvane {
namespace {

const std::string ellipsis = "\u2026";

std::string repeat(const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(UploadError, Descriptions) {
    struct Case {
        const char* label;
        UploadError error;
        std::string expected;
    } cases[] = {
        {"fields joined", UploadError::forbiddenFields({"prompt", "cwd"}),
         "Refused by server: forbidden fields prompt, cwd"},
        {"no fields leaves the trailing blank", UploadError::forbiddenFields({}),
         "Refused by server: forbidden fields "},
        {"rate limited", UploadError::rateLimited(15), "Rate limited. Retry in 15s."},
        {"rate limited negative, not clamped", UploadError::rateLimited(-3), "Rate limited. Retry in -3s."},
        {"rate limited huge, not clamped", UploadError::rateLimited(500), "Rate limited. Retry in 500s."},
        {"server", UploadError::server(503, "  maintenance\n"), "Server error 503: maintenance"},
        {"escape sequences in a body", UploadError::server(500, "\x1b[2J\x1b[Hok"),
         "Server error 500: \uFFFD[2J\uFFFD[Hok"},
        {"a body cannot forge a log line", UploadError::server(500, "x\n[2026-01-01T00:00:00Z] sync ok"),
         "Server error 500: x [2026-01-01T00:00:00Z] sync ok"},
        {"escape sequences in field names", UploadError::forbiddenFields({"a\x1b]0;title\x07", "b"}),
         "Refused by server: forbidden fields a\uFFFD]0;title\uFFFD, b"},
        {"server status 0", UploadError::server(0, "retries exhausted"), "Server error 0: retries exhausted"},
        {"server empty body", UploadError::server(500, ""), "Server error 500: "},
        {"unauthorized", UploadError::unauthorized(), "Agent token is invalid or was revoked."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.expected) << c.label;
        EXPECT_STREQ(c.error.what(), c.expected.c_str()) << c.label;
    }
}

TEST(UploadError, ServerKeepsTheWholeBody) {
    const std::string body(300, 'b');
    const auto e = UploadError::server(500, body);
    EXPECT_EQ(e.body(), body);
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.kind(), UploadError::Kind::server);
}

TEST(UploadError, Summarize) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster, 18 bytes
    const std::string accented = "e\u0301";                                   // one cluster, two code points
    struct Case {
        const char* label;
        std::string body;
        std::string expected;
    } cases[] = {
        {"short text", "bad request", "bad request"},
        {"trimmed", " \t\r\n bad request \n\n", "bad request"},
        {"unicode spaces trimmed", "\u00A0\u2003bad\u2028\u3000", "bad"},
        {"inner white space kept, line breaks as blanks", "a  b\nc\r\td", "a  b c  d"},
        {"html page", "<!DOCTYPE html><html><body>Not Found</body></html>",
         "unexpected response (check the server URL)"},
        {"html after blank lines", "\n\n   <html>", "unexpected response (check the server URL)"},
        {"exactly 200 characters", std::string(200, 'a'), std::string(200, 'a')},
        {"201 characters cut", std::string(201, 'a'), std::string(200, 'a') + ellipsis},
        {"300 characters cut", std::string(300, 'z'), std::string(200, 'z') + ellipsis},
        {"200 characters after trimming", "   " + std::string(200, 'a') + "   ", std::string(200, 'a')},
        {"clusters, not bytes: 200 families", repeat(family, 200), repeat(family, 200)},
        {"clusters, not bytes: 201 families", repeat(family, 201), repeat(family, 200) + ellipsis},
        {"combining marks stay with their letter", repeat(accented, 201), repeat(accented, 200) + ellipsis},
        {"empty", "", ""},
        {"only white space", " \n\t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(UploadError::summarize(c.body), c.expected) << c.label;
}

TEST(UploadError, SummarizeNeverSplitsInvalidBytesIntoGarbage) {
    // Raw invalid UTF-8 handed in directly is decoded with replacements first.
    EXPECT_EQ(UploadError::summarize("ok \xFF\xFE"), "ok \uFFFD\uFFFD");
}

TEST(Text, DecodeUTF8Lossy) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"ascii", "hello", "hello"},
        {"valid multibyte", "gr\u00FC\u00DF \u20AC \U0001F600", "gr\u00FC\u00DF \u20AC \U0001F600"},
        {"lone continuation byte", "a\x80z", "a\uFFFDz"},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated three-byte sequence is one replacement", "\xE2\x82", "\uFFFD"},
        {"truncated sequence before ascii", "\xE2\x82z", "\uFFFDz"},
        {"surrogate encoded", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"overlong encoding", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"nul byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUTF8Lossy(c.bytes), c.expected) << c.label;
        EXPECT_TRUE(isValidUTF8(decodeUTF8Lossy(c.bytes))) << c.label;
        EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.expected) << c.label;
    }
}

TEST(Text, TerminalSafe) {
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain text unchanged", "Server said: caf\u00E9 \U0001F600", "Server said: caf\u00E9 \U0001F600"},
        {"escape sequence", "\x1b[31mred\x1b[0m", "\uFFFD[31mred\uFFFD[0m"},
        {"line breaks and tabs become blanks", "a\nb\r\nc\td", "a b  c d"},
        {"other C0 controls, NUL and DEL",
         std::string("a\0b\x07"
                     "c\x08"
                     "d\x7f",
                     8),
         "a\uFFFDb\uFFFDc\uFFFDd\uFFFD"},
        {"C1 controls (CSI, NEL)", "x\u009B2Jy\u0085z", "x\uFFFD2Jy\uFFFDz"},
        {"characters next to C1 stay", "\u00A0\u00BF", "\u00A0\u00BF"},
        {"invalid UTF-8 replaced", "ok \xFF\x1b", "ok \uFFFD\uFFFD"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const std::string safe = terminalSafe(c.text);
        EXPECT_EQ(safe, c.expected) << c.label;
        EXPECT_TRUE(isValidUTF8(safe)) << c.label;
    }
}

TEST(Text, ParseWholeInteger) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    } cases[] = {
        {"15", 15},
        {"+7", 7},
        {"-3", -3},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {" 15", std::nullopt},
        {"15 ", std::nullopt},
        {"+-1", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(parseWholeInteger(c.text), c.expected) << '"' << c.text << '"';
}

// ---------------------------------------------------------------------------
// standardError

HttpResponse httpAnswer(int status, HttpHeaders headers, std::string body = {}) {
    HttpResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST(StandardError, RetryAfterReading) {
    struct Case {
        const char* label;
        HttpHeaders headers;
        int64_t expected;
    } cases[] = {
        {"missing header", {}, 60},
        {"seconds", {{"retry-after", "15"}}, 15},
        {"name compared without case", {{"Retry-After", "15"}}, 15},
        {"plus sign", {{"retry-after", "+7"}}, 7},
        {"negative kept", {{"retry-after", "-3"}}, -3},
        {"fraction", {{"retry-after", "1.5"}}, 60},
        {"http date", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 60},
        {"empty value", {{"retry-after", ""}}, 60},
        {"beyond int64", {{"retry-after", "99999999999999999999"}}, 60},
    };
    for (const auto& c : cases) {
        const auto response = httpAnswer(429, c.headers);
        const auto e = Uploader::standardError(429, "", &response);
        ASSERT_EQ(e.kind(), UploadError::Kind::rateLimited) << c.label;
        EXPECT_EQ(e.retryAfter(), c.expected) << c.label;
    }
    // No HTTP response at all: 60.
    EXPECT_EQ(Uploader::standardError(429, "", nullptr).retryAfter(), 60);
}

TEST(StandardError, StatusCases) {
    const auto response = httpAnswer(401, {});
    const auto unauthorized = Uploader::standardError(401, "{\"error\":\"whatever\"}", &response);
    EXPECT_EQ(unauthorized, UploadError::unauthorized());

    const auto notFound = Uploader::standardError(404, "\n\n<html><body>404</body></html>", nullptr);
    EXPECT_EQ(notFound.description(), "Server error 404: unexpected response (check the server URL)");

    const auto garbled = Uploader::standardError(500, "bad \xC3\x28 byte", nullptr);
    EXPECT_EQ(garbled.body(), "bad \uFFFD( byte");

    const auto notHTTP = Uploader::standardError(0, "", nullptr);
    EXPECT_EQ(notHTTP.kind(), UploadError::Kind::server);
    EXPECT_EQ(notHTTP.status(), 0);
}

// ---------------------------------------------------------------------------
// Classification

TEST(Classification, TransientAndPermanent) {
    struct Case {
        const char* label;
        std::function<void()> raise;
        bool transient;
        bool permanent;
    } cases[] = {
        // Only answers about the payload itself are permanent.
        {"server 400", [] { throw UploadError::server(400, ""); }, false, true},
        {"server 413", [] { throw UploadError::server(413, ""); }, false, true},
        {"server 422", [] { throw UploadError::server(422, ""); }, false, true},
        // A wrong or moved destination keeps the queue.
        {"server 403", [] { throw UploadError::server(403, ""); }, false, false},
        {"server 404", [] { throw UploadError::server(404, ""); }, false, false},
        {"server 405", [] { throw UploadError::server(405, ""); }, false, false},
        {"server 410", [] { throw UploadError::server(410, ""); }, false, false},
        {"server 499", [] { throw UploadError::server(499, ""); }, false, false},
        {"server 401", [] { throw UploadError::server(401, ""); }, false, false},
        {"server 408", [] { throw UploadError::server(408, ""); }, false, false},
        {"server 409", [] { throw UploadError::server(409, ""); }, false, false},
        {"server 429", [] { throw UploadError::server(429, ""); }, false, false},
        {"server 0", [] { throw UploadError::server(0, ""); }, false, false},
        {"server 399", [] { throw UploadError::server(399, ""); }, false, false},
        {"server 500", [] { throw UploadError::server(500, ""); }, true, false},
        {"server 503", [] { throw UploadError::server(503, ""); }, true, false},
        {"forbidden fields, empty list", [] { throw UploadError::forbiddenFields({}); }, false, true},
        {"forbidden fields", [] { throw UploadError::forbiddenFields({"x"}); }, false, true},
        {"unauthorized", [] { throw UploadError::unauthorized(); }, false, false},
        {"rate limited", [] { throw UploadError::rateLimited(5); }, false, false},
        {"timed out", [] { throw UrlError(UrlError::Code::timedOut); }, true, false},
        {"connection lost", [] { throw UrlError(UrlError::Code::networkConnectionLost); }, true, false},
        {"cannot connect", [] { throw UrlError(UrlError::Code::cannotConnectToHost); }, true, false},
        {"offline", [] { throw UrlError(UrlError::Code::notConnectedToInternet); }, true, false},
        {"dns lookup failed", [] { throw UrlError(UrlError::Code::dnsLookupFailed); }, true, false},
        {"cannot find host", [] { throw UrlError(UrlError::Code::cannotFindHost); }, false, false},
        {"tls failure", [] { throw UrlError(UrlError::Code::secureConnectionFailed); }, false, false},
        {"url cancelled", [] { throw UrlError(UrlError::Code::cancelled); }, false, false},
        {"too large", [] { throw UrlError(UrlError::Code::dataLengthExceedsMaximum); }, false, false},
        {"redirect elsewhere", [] { throw UrlError::redirectRefused("https://elsewhere.example/"); }, false, false},
        {"incomplete delivery", [] { throw IncompleteDeliveryError(1000, 0); }, false, false},
        {"cancellation", [] { throw CancelledError(); }, false, false},
        {"decoding", [] { throw DecodingError("bad"); }, false, false},
        {"plain std exception", [] { throw std::runtime_error("x"); }, false, false},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.label << " did not throw";
        } catch (const std::exception& e) {
            EXPECT_EQ(Uploader::isTransient(e), c.transient) << c.label;
            EXPECT_EQ(Uploader::isPermanentRejection(e), c.permanent) << c.label;
        }
    }
}

TEST(Classification, RetryDelay) {
    struct Case {
        const char* label;
        std::function<void()> raise;
        int attempt;
        std::optional<double> expected;
    } cases[] = {
        {"transient after first attempt", [] { throw UploadError::server(503, ""); }, 0, 1.0},
        {"transient after second attempt", [] { throw UrlError(UrlError::Code::timedOut); }, 1, 2.0},
        {"transient after third attempt", [] { throw UploadError::server(500, ""); }, 2, 4.0},
        {"rate limited as given", [] { throw UploadError::rateLimited(15); }, 0, 15.0},
        {"rate limited capped at 120", [] { throw UploadError::rateLimited(500); }, 0, 120.0},
        {"rate limited raised to 1 from 0", [] { throw UploadError::rateLimited(0); }, 0, 1.0},
        {"rate limited raised to 1 from negative", [] { throw UploadError::rateLimited(-3); }, 1, 1.0},
        {"unauthorized not retried", [] { throw UploadError::unauthorized(); }, 0, std::nullopt},
        {"4xx not retried", [] { throw UploadError::server(404, ""); }, 0, std::nullopt},
        {"unknown host not retried", [] { throw UrlError(UrlError::Code::cannotFindHost); }, 0, std::nullopt},
        {"decoding not retried", [] { throw DecodingError("x"); }, 0, std::nullopt},
        {"cancellation not retried", [] { throw CancelledError(); }, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(Uploader::retryDelay(e, c.attempt), c.expected) << c.label;
        }
    }
}

TEST(UrlError, DescriptionsAreThePlatformTexts) {
    EXPECT_EQ(UrlError(UrlError::Code::timedOut).description(), "The request timed out.");
    EXPECT_EQ(UrlError(UrlError::Code::cannotConnectToHost).description(), "Could not connect to the server.");
    EXPECT_EQ(UrlError(UrlError::Code::cannotFindHost).description(),
              "A server with the specified hostname could not be found.");
    EXPECT_EQ(UrlError(UrlError::Code::networkConnectionLost).description(), "The network connection was lost.");
    EXPECT_EQ(UrlError(UrlError::Code::secureConnectionFailed).description(),
              "An SSL error has occurred and a secure connection to the server cannot be made.");
    // The transport's own words are kept apart from the user-facing text.
    const UrlError e(UrlError::Code::timedOut, "Operation timed out after 500 milliseconds");
    EXPECT_EQ(e.description(), "The request timed out.");
    EXPECT_EQ(e.detail(), "Operation timed out after 500 milliseconds");
}

TEST(UrlError, RefusedRedirectNamesTheAddressWithoutSecrets) {
    struct Case {
        const char* label;
        std::string location;
        std::string shown;
    } cases[] = {
        {"plain", "https://other.example/api/ingest", "https://other.example/api/ingest"},
        {"user information left out", "https://alice:hunter2@other.example/x", "https://other.example/x"},
        {"other scheme", "ftp://bob:pw@files.example/f", "ftp://files.example/f"},
        {"control characters replaced", "https://other.example/\x1b[2J", "https://other.example/\uFFFD[2J"},
    };
    for (const auto& c : cases) {
        const UrlError e = UrlError::redirectRefused(c.location);
        EXPECT_EQ(e.code(), UrlError::Code::redirectToOtherOrigin) << c.label;
        EXPECT_EQ(e.description(), "The server redirected the request to another address: " + c.shown) << c.label;
    }
}

TEST(IncompleteDeliveryError, Description) {
    EXPECT_EQ(IncompleteDeliveryError(1000, 0).description(), "The server confirmed 0 of 1000 samples sent.");
}

}  // namespace
}  // namespace corvane
