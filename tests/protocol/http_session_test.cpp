// The libcurl session against real sockets: what goes on the wire, what comes
// back, how each kind of transport failure is reported, and connection reuse.
#include "core/protocol/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/raw_listener.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::ScriptedAnswer;
using testing::ScriptedServer;

constexpr double shortTimeout = 0.5;

HttpRequest get(const Url& url) {
    HttpRequest r;
    r.url = url;
    r.timeout = shortTimeout;
    return r;
}

std::set<std::string> lowerCaseNames(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::set<std::string> names;
    for (const auto& [name, value] : headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        names.insert(lower);
    }
    return names;
}

// The transport error `request` meets; nothing when it is answered.
std::optional<UrlError> failureOf(HttpSession& session, const HttpRequest& request) {
    try {
        const auto response = session.send(request);
        ADD_FAILURE() << "answered with status " << response.status;
    } catch (const UrlError& e) {
        return e;
    }
    return std::nullopt;
}

UrlError::Code failureCode(HttpSession& session, const HttpRequest& request) {
    const auto e = failureOf(session, request);
    if (!e) return UrlError::Code::other;
    // A refused redirect names the address; every other code has its fixed
    // text, after the host when the server was never reached.
    if (e->code() != UrlError::Code::redirectToOtherOrigin) {
        const std::string text = UrlError::describe(e->code());
        EXPECT_TRUE(e->description() == text ||
                    (e->description().rfind("could not reach ", 0) == 0 && e->description().ends_with(": " + text)))
            << e->description();
    }
    return e->code();
}

TEST(HttpSession, SendsExactlyTheGivenHeadersAndBody) {
    ScriptedServer server;
    server.enqueue(ScriptedAnswer::json(200, "{}"));
    CurlHttpSession session;
    HttpRequest r = get(server.baseURL("/api/ingest"));
    r.method = "POST";
    r.headers = {{"content-type", "application/json"}, {"authorization", "Bearer tok"}};
    r.body = std::string(5000, 'b');  // large enough that libcurl would otherwise ask for 100-continue
    session.send(r);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/ingest");
    EXPECT_EQ(seen.body, r.body);
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("authorization"), "Bearer tok");
    // Names go out in lower case as written.
    EXPECT_TRUE(std::any_of(seen.headers.begin(), seen.headers.end(),
                            [](const auto& h) { return h.first == "authorization"; }));
    // Beyond the caller's headers, only what any HTTP/1.1 client sends and
    // the agent's name.
    EXPECT_EQ(lowerCaseNames(seen.headers), (std::set<std::string>{"host", "accept", "content-length", "content-type",
                                                                   "authorization", "user-agent"}));
    EXPECT_EQ(seen.header("user-agent"),
              std::string("corvane/0.1.27 libcurl/") + curl_version_info(CURLVERSION_NOW)->version);
}

TEST(HttpSession, MethodsAndBodies) {
    ScriptedServer server;
    server.setDefault(ScriptedAnswer::json(200, "{}"));
    CurlHttpSession session;

    HttpRequest plainGet = get(server.baseURL("/a"));
    plainGet.body = "ignored";
    session.send(plainGet);

    HttpRequest emptyPost = get(server.baseURL("/b"));
    emptyPost.method = "POST";
    session.send(emptyPost);

    HttpRequest patch = get(server.baseURL("/c"));
    patch.method = "PATCH";
    patch.headers = {{"content-type", "application/json"}};
    patch.body = R"({"displayName":"x"})";
    session.send(patch);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(lowerCaseNames(seen[0].headers), (std::set<std::string>{"host", "accept", "user-agent"}));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].header("content-length"), "0");
    EXPECT_FALSE(seen[1].hasHeader("content-type")) << "no form content type of libcurl's own";
    EXPECT_EQ(seen[2].method, "PATCH");
    EXPECT_EQ(seen[2].body, R"({"displayName":"x"})");
}

TEST(HttpSession, ReturnsEveryStatusWithHeadersAndBody) {
    ScriptedServer server;
    const std::string binary("\x00\xFF\xFE{", 4);
    server.enqueue(ScriptedAnswer::text(503, binary, "application/octet-stream").withHeader("Retry-After", "7"));
    server.enqueue(ScriptedAnswer::json(404, "{}"));
    CurlHttpSession session;

    const auto first = session.send(get(server.baseURL("/")));
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, binary);
    EXPECT_EQ(first.header("retry-after"), "7");
    EXPECT_EQ(first.header("RETRY-AFTER"), "7");
    EXPECT_FALSE(first.header("x-missing"));

    EXPECT_EQ(session.send(get(server.baseURL("/"))).status, 404);
}

TEST(HttpSession, FollowsRedirectsWithinABound) {
    ScriptedServer server;
    server.enqueue("GET", "/old",
                   ScriptedAnswer::text(302, "").withHeader("Location", "/new").withHeader("x-hop", "1"));
    server.enqueue("GET", "/new", ScriptedAnswer::json(200, R"({"ok":true})"));
    server.setDefault("GET", "/loop", ScriptedAnswer::text(302, "").withHeader("Location", "/loop"));
    server.setDefault("GET", "/elsewhere",
                      ScriptedAnswer::text(301, "").withHeader("Location", "ftp://127.0.0.1/file"));
    CurlHttpSession session(CurlHttpSession::Options{.maxRedirects = 5});

    const auto followed = session.send(get(server.baseURL("/old")));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, R"({"ok":true})");
    EXPECT_FALSE(followed.header("x-hop")) << "only the final answer's headers";
    EXPECT_EQ(server.requests().size(), 2u);

    EXPECT_EQ(failureCode(session, get(server.baseURL("/loop"))), UrlError::Code::httpTooManyRedirects);
    EXPECT_EQ(server.requests("GET", "/loop").size(), 6u) << "the first request and five redirects";
    EXPECT_EQ(failureCode(session, get(server.baseURL("/elsewhere"))), UrlError::Code::redirectToOtherOrigin);
}

TEST(HttpSession, RedirectsWithinTheOriginKeepMethodBodyAndToken) {
    for (int status : {301, 302, 303, 307, 308}) {
        ScriptedServer server;
        server.enqueue("POST", "/api/ingest", ScriptedAnswer::text(status, "").withHeader("Location", "/v2/ingest"));
        server.enqueue("POST", "/v2/ingest", ScriptedAnswer::json(200, R"({"ok":true})"));
        CurlHttpSession session;
        HttpRequest r = get(server.baseURL("/api/ingest"));
        r.method = "POST";
        r.headers = {{"content-type", "application/json"}, {"authorization", "Bearer tok"}};
        r.body = R"({"samples":[1,2,3]})";
        const auto answer = session.send(r);
        EXPECT_EQ(answer.status, 200) << status;
        const auto moved = server.requests("POST", "/v2/ingest");
        ASSERT_EQ(moved.size(), 1u) << status << ": the POST stays a POST";
        EXPECT_EQ(moved[0].body, r.body) << status;
        EXPECT_EQ(moved[0].header("authorization"), "Bearer tok") << status;
        EXPECT_EQ(moved[0].header("content-type"), "application/json") << status;
        EXPECT_EQ(server.requests().size(), 2u) << status << ": nothing sent as GET";
    }
}

TEST(HttpSession, RedirectToAnotherOriginIsRefusedAndNamesTheAddress) {
    ScriptedServer site, elsewhere;
    elsewhere.setDefault(ScriptedAnswer::json(200, "{}"));
    const std::string portOnly = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/landing";
    const struct {
        const char* label;
        std::string location;
        std::string named;
    } cases[] = {
        {"another port", portOnly, portOnly},
        {"another host", "http://localhost:" + std::to_string(site.port()) + "/x",
         "http://localhost:" + std::to_string(site.port()) + "/x"},
        {"user information is not shown",
         "http://alice:hunter2@127.0.0.1:" + std::to_string(elsewhere.port()) + "/landing", portOnly},
        {"another scheme", "ftp://127.0.0.1/file", "ftp://127.0.0.1/file"},
    };
    CurlHttpSession session;
    for (const auto& c : cases) {
        site.enqueue(ScriptedAnswer::text(302, "").withHeader("Location", c.location));
        HttpRequest r = get(site.baseURL("/api/ingest"));
        r.method = "POST";
        r.headers = {{"authorization", "Bearer secret-token"}};
        r.body = "{}";
        try {
            session.send(r);
            ADD_FAILURE() << c.label << ": followed";
        } catch (const UrlError& e) {
            EXPECT_EQ(e.code(), UrlError::Code::redirectToOtherOrigin) << c.label;
            EXPECT_EQ(e.description(), "The server redirected the request to another address: " + c.named) << c.label;
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "nothing, and no token, goes to another origin";
}

TEST(HttpSession, WhichRedirectsAreFollowed) {
    const struct {
        const char* from;
        const char* to;
        bool followed;
    } cases[] = {
        {"https://site.example/api/ingest", "https://site.example/v2/ingest", true},
        {"https://site.example/", "https://SITE.example:443/x", true},
        {"http://site.example:8080/", "http://site.example:8080/x", true},
        {"http://site.example/", "https://site.example/", true},
        {"http://site.example:8080/", "https://site.example:8080/", true},
        {"http://site.example:8080/", "https://site.example/", false},
        {"https://site.example/", "http://site.example/", false},
        {"https://site.example/", "https://site.example:8443/", false},
        {"https://site.example/", "https://other.example/", false},
        {"https://site.example/", "https://evil.site.example/", false},
        {"http://127.0.0.1:5000/", "http://localhost:5000/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isRedirectFollowed(*Url::parse(c.from), *Url::parse(c.to)), c.followed) << c.from << " -> " << c.to;
    }
}

TEST(HttpSession, CapsTheHeaderSection) {
    ScriptedServer server;
    ScriptedAnswer flood = ScriptedAnswer::json(200, "{}");
    for (int i = 0; i < 2000; ++i) flood.headers.emplace_back("x-filler-" + std::to_string(i), std::string(100, 'h'));
    server.enqueue(flood);
    CurlHttpSession session(CurlHttpSession::Options{.maxHeaderBytes = 64 * 1024});
    EXPECT_EQ(failureCode(session, get(server.baseURL("/"))), UrlError::Code::badServerResponse);
}

TEST(HttpSession, TransportFailures) {
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        UrlError::Code expected;
    } cases[] = {
        {"answer slower than the timeout", ScriptedAnswer::json(200, "{}").delayed(3), UrlError::Code::timedOut},
        {"connection closed before answering", ScriptedAnswer::dropped(), UrlError::Code::networkConnectionLost},
        {"connection closed mid-body", ScriptedAnswer::truncated(200, std::string(1000, 'x')),
         UrlError::Code::networkConnectionLost},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.enqueue(c.answer);
        CurlHttpSession session;  // a fresh connection, so libcurl has nothing to re-send on
        EXPECT_EQ(failureCode(session, get(server.baseURL("/"))), c.expected) << c.label;
    }

    CurlHttpSession session;
    const auto refused = Url::parse("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/");
    EXPECT_EQ(failureCode(session, get(*refused)), UrlError::Code::cannotConnectToHost);

    // TLS spoken to a plain HTTP server.
    ScriptedServer plain;
    const auto tlsToPlain = Url::parse("https://127.0.0.1:" + std::to_string(plain.port()) + "/");
    EXPECT_EQ(failureCode(session, get(*tlsToPlain)), UrlError::Code::secureConnectionFailed);
}

// Only a failure before any connection says "could not reach"; it names the
// host, and the port when it is not the scheme's own.
TEST(HttpSession, FailuresBeforeAConnectionNameTheHostTheyCouldNotReach) {
    const std::string refused = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    ScriptedServer plain;
    const std::string plainHost = "127.0.0.1:" + std::to_string(plain.port());
    testing::RawListener full(0);  // its accept queue full: connecting times out
    for (int i = 0; i < 4; ++i) full.connectWithoutWaiting();
    ScriptedServer answering;
    answering.enqueue(ScriptedAnswer::dropped());
    answering.enqueue(ScriptedAnswer::json(200, "{}").delayed(3));

    const std::string couldNotConnect = UrlError::describe(UrlError::Code::cannotConnectToHost);
    const std::string tls = UrlError::describe(UrlError::Code::secureConnectionFailed);
    const std::string timedOut = UrlError::describe(UrlError::Code::timedOut);
    const std::string fullHost = "127.0.0.1:" + std::to_string(full.port());
    struct Case {
        std::string url;
        std::string description;
        std::string unreachedHost;
    } cases[] = {
        {"http://" + refused + "/api/v1/me", "could not reach " + refused + ": " + couldNotConnect, refused},
        {"https://" + plainHost + "/", "could not reach " + plainHost + ": " + tls, plainHost},
        {full.url(), "could not reach " + fullHost + ": " + timedOut, fullHost},
        // Reached: the connection was made, the answer did not come.
        {answering.urlString("/"), UrlError::describe(UrlError::Code::networkConnectionLost), ""},
        {answering.urlString("/"), timedOut, ""},
    };
    for (const auto& c : cases) {
        CurlHttpSession session;
        HttpRequest r = get(*Url::parse(c.url));
        r.connectTimeout = 1;
        const auto e = failureOf(session, r);
        ASSERT_TRUE(e) << c.url;
        EXPECT_EQ(e->description(), c.description) << c.url;
        EXPECT_EQ(e->unreachedHost(), c.unreachedHost) << c.url;
    }

    // The scheme's own port is left out.
    for (const auto& [url, host] : std::vector<std::pair<std::string, std::string>>{
             {"http://no-such-host.invalid/", "no-such-host.invalid"},
             {"https://no-such-host.invalid:443/", "no-such-host.invalid"},
             {"http://no-such-host.invalid:8080/", "no-such-host.invalid:8080"},
         }) {
        CurlHttpSession session;
        const auto e = failureOf(session, get(*Url::parse(url)));
        ASSERT_TRUE(e) << url;
        EXPECT_EQ(e->description(), "could not reach " + host + ": " + UrlError::describe(e->code())) << url;
    }
}

TEST(HttpSession, TimeoutIsForIdlenessNotForTheWholeExchange) {
    const std::string body(1200, 'x');
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        bool arrives;
    } cases[] = {
        // About 2 s in all, but never 1 s without a byte: a slow link.
        {"slow but steady answer", ScriptedAnswer::json(200, body).trickled(10, 0.2), true},
        {"silent before answering", ScriptedAnswer::json(200, body).delayed(3), false},
        {"stalls halfway through the body", ScriptedAnswer::json(200, body).trickled(2, 2.5), false},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.enqueue(c.answer);
        CurlHttpSession session;
        HttpRequest r = get(server.baseURL("/"));
        r.timeout = 1;
        if (c.arrives) {
            EXPECT_EQ(session.send(r).body, body) << c.label;
        } else {
            EXPECT_EQ(failureCode(session, r), UrlError::Code::timedOut) << c.label;
        }
    }
}

// A server that keeps the answer moving never trips the idle timeout; the
// deadline bounds the whole exchange, and a stop request ends it at once.
TEST(HttpSession, DeadlineAndStopRequestEndAnAnswerThatKeepsTrickling) {
    const std::string body(1200, 'x');
    {
        ScriptedServer server;
        server.enqueue(ScriptedAnswer::json(200, body).trickled(20, 0.3));  // about 6 s, never idle for 1 s
        CurlHttpSession session;
        HttpRequest r = get(server.baseURL("/"));
        r.timeout = 1;
        r.deadline = 1.5;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failureCode(session, r), UrlError::Code::timedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "ended well before the answer";
    }
    {
        ScriptedServer server;
        server.enqueue(ScriptedAnswer::json(200, body).trickled(20, 0.3));
        CurlHttpSession session;
        HttpRequest r = get(server.baseURL("/"));
        r.timeout = 1;
        const auto start = std::chrono::steady_clock::now();
        r.cancelled = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(800); };
        EXPECT_EQ(failureCode(session, r), UrlError::Code::cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "ended well before the answer";
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        // Asked to stop before sending: nothing reaches the server.
        ScriptedServer server;
        CurlHttpSession session;
        HttpRequest r = get(server.baseURL("/"));
        r.cancelled = [] { return true; };
        EXPECT_EQ(failureCode(session, r), UrlError::Code::cancelled);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(HttpSession, ConnectingHasItsOwnTimeout) {
    // A listener whose accept queue is full: the kernel drops further SYNs,
    // so a new connection is never made.
    testing::RawListener listener(0);
    for (int i = 0; i < 4; ++i) listener.connectWithoutWaiting();

    CurlHttpSession session;
    HttpRequest r = get(*Url::parse(listener.url()));
    r.timeout = 60;
    r.connectTimeout = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureCode(session, r), UrlError::Code::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the idle timeout is not the limit";
}

TEST(HttpSession, AnswerThatIsNotHTTPHasAPlainDescription) {
    const testing::RawListener listener(4);
    std::thread server([&listener] {
        const int fd = listener.accept();
        char buffer[4096];
        (void)::read(fd, buffer, sizeof buffer);
        const char banner[] = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
        (void)::write(fd, banner, sizeof banner - 1);
        ::close(fd);
    });

    CurlHttpSession session;
    HttpRequest r = get(*Url::parse(listener.url()));
    r.timeout = 5;
    try {
        session.send(r);
        ADD_FAILURE() << "an SSH banner read as an HTTP answer";
    } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlError::Code::badServerResponse) << e.detail();
        EXPECT_EQ(e.description(), "The server sent a response that could not be read.");
    }
    server.join();
}

TEST(HttpSession, UnknownHostIsNotATimeout) {
    CurlHttpSession session;
    HttpRequest r = get(*Url::parse("http://no-such-host.invalid/"));
    r.timeout = 5;
    const auto code = failureCode(session, r);
    // Which of the two depends on whether this machine has a network at all.
    EXPECT_TRUE(code == UrlError::Code::cannotFindHost || code == UrlError::Code::notConnectedToInternet)
        << static_cast<int>(code);
}

// A certificate that no trust store knows.
struct SelfSignedCertificate {
    testing::TempDir dir;
    std::string certPath = dir / "cert.pem";
    std::string keyPath = dir / "key.pem";

    SelfSignedCertificate() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen(certPath.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(keyPath.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST(HttpSession, VerifiesTLSPeers) {
    SelfSignedCertificate certificate;
    httplib::SSLServer server(certificate.certPath.c_str(), certificate.keyPath.c_str());
    ASSERT_TRUE(server.is_valid());
    int served = 0;
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("{}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    CurlHttpSession session;
    const auto url = Url::parse("https://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(failureCode(session, get(*url)), UrlError::Code::secureConnectionFailed);
    EXPECT_EQ(served, 0) << "nothing is sent to an unverified peer";

    server.stop();
    thread.join();
}

TEST(HttpSession, CapsTheBufferedBody) {
    CurlHttpSession session(CurlHttpSession::Options{.maxBodyBytes = 1024 * 1024});
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        bool fits;
    } cases[] = {
        {"announced length over the cap", ScriptedAnswer::large(200, 2 * 1024 * 1024), false},
        {"chunked body over the cap", ScriptedAnswer::largeChunked(200, 2 * 1024 * 1024), false},
        {"error page over the cap", ScriptedAnswer::largeChunked(500, 3 * 1024 * 1024), false},
        {"exactly the cap", ScriptedAnswer::largeChunked(200, 1024 * 1024), true},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.enqueue(c.answer);
        HttpRequest r = get(server.baseURL("/"));
        r.timeout = 5;
        if (c.fits) {
            EXPECT_EQ(session.send(r).body.size(), 1024u * 1024u) << c.label;
        } else {
            EXPECT_EQ(failureCode(session, r), UrlError::Code::dataLengthExceedsMaximum) << c.label;
        }
    }
}

// A body handed over piece by piece (a download to disk): only the final
// answer's, never buffered, still capped, and a refusing sink ends it.
TEST(HttpSession, BodySinkTakesTheFinalAnswerPieceByPiece) {
    ScriptedServer server;
    server.enqueue("GET", "/old", ScriptedAnswer::text(302, "moved along").withHeader("Location", "/new"));
    server.setDefault("GET", "/new", ScriptedAnswer::largeChunked(200, 300 * 1024));
    CurlHttpSession session(CurlHttpSession::Options{.maxBodyBytes = 1024 * 1024});
    std::string received;
    size_t pieces = 0;
    HttpRequest r = get(server.baseURL("/old"));
    r.bodySink = [&](std::string_view piece) {
        received.append(piece);
        ++pieces;
        return true;
    };
    const HttpResponse answer = session.send(r);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(received, std::string(300 * 1024, 'x'));
    EXPECT_GT(pieces, 1u);

    r.url = server.baseURL("/new");
    r.bodySink = [](std::string_view) { return false; };
    EXPECT_EQ(failureCode(session, r), UrlError::Code::cancelled);

    CurlHttpSession small(CurlHttpSession::Options{.maxBodyBytes = 64 * 1024});
    r.bodySink = [](std::string_view) { return true; };
    EXPECT_EQ(failureCode(small, r), UrlError::Code::dataLengthExceedsMaximum);
}

TEST(HttpSession, RefusesHeadersThatWouldSplitTheRequest) {
    ScriptedServer server;
    CurlHttpSession session;
    HttpRequest r = get(server.baseURL("/"));
    r.headers = {{"authorization", "Bearer tok\r\nx-injected: 1"}};
    EXPECT_THROW(session.send(r), UrlError);
    r.headers = {{"bad name", "x"}};
    EXPECT_THROW(session.send(r), UrlError);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpSession, ReusesOneConnectionForSuccessiveRequests) {
    ScriptedServer server;
    server.setDefault(ScriptedAnswer::json(200, "{}"));
    CurlHttpSession session;
    for (int i = 0; i < 5; ++i) {
        HttpRequest r = get(server.baseURL("/api/ingest"));
        r.method = "POST";
        r.body = "{}";
        EXPECT_EQ(session.send(r).status, 200);
    }
    EXPECT_EQ(server.connectionsAccepted(), 1u);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& r : seen) EXPECT_EQ(r.remotePort, seen[0].remotePort);

    // A server that closes after answering gets a new connection next time.
    server.enqueue(ScriptedAnswer::json(200, "{}").withHeader("Connection", "close"));
    session.send(get(server.baseURL("/")));
    session.send(get(server.baseURL("/")));
    EXPECT_EQ(server.connectionsAccepted(), 2u);
}

TEST(HttpSession, SharedSessionIsOneInstanceThatKeepsConnections) {
    EXPECT_EQ(&HttpSession::shared(), &HttpSession::shared());
    ScriptedServer server;
    server.setDefault(ScriptedAnswer::json(200, "{}"));
    for (int i = 0; i < 3; ++i) HttpSession::shared().send(get(server.baseURL("/")));
    EXPECT_EQ(server.connectionsAccepted(), 1u);
}

TEST(HttpSession, ConcurrentRequestsEachGetAnAnswer) {
    ScriptedServer server;
    server.setDefault(ScriptedAnswer::json(200, "{}").delayed(0.02));
    CurlHttpSession session;
    constexpr int threads = 4, perThread = 5;
    std::vector<int> ok(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                HttpRequest r = get(server.baseURL("/t" + std::to_string(t)));
                r.timeout = 5;
                if (session.send(r).status == 200) ++ok[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(ok[static_cast<size_t>(t)], perThread) << "thread " << t;
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(threads * perThread));
    // One pooled handle per thread at most, each keeping its connection.
    EXPECT_LE(server.connectionsAccepted(), static_cast<size_t>(threads));
}

TEST(HttpSession, CurlResultMapping) {
    using Code = UrlError::Code;
    struct Case {
        CURLcode result;
        long osErrno;
        bool online;
        Code expected;
    } cases[] = {
        {CURLE_OPERATION_TIMEDOUT, 0, true, Code::timedOut},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, true, Code::cannotConnectToHost},
        {CURLE_COULDNT_CONNECT, EHOSTUNREACH, true, Code::cannotConnectToHost},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, true, Code::notConnectedToInternet},
        {CURLE_COULDNT_RESOLVE_HOST, 0, true, Code::cannotFindHost},
        {CURLE_COULDNT_RESOLVE_HOST, 0, false, Code::notConnectedToInternet},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, true, Code::dnsLookupFailed},
        {CURLE_GOT_NOTHING, 0, true, Code::networkConnectionLost},
        {CURLE_RECV_ERROR, ECONNRESET, true, Code::networkConnectionLost},
        {CURLE_SEND_ERROR, EPIPE, true, Code::networkConnectionLost},
        {CURLE_PARTIAL_FILE, 0, true, Code::networkConnectionLost},
        {CURLE_HTTP2_STREAM, 0, true, Code::networkConnectionLost},
        {CURLE_SSL_CONNECT_ERROR, 0, true, Code::secureConnectionFailed},
        {CURLE_PEER_FAILED_VERIFICATION, 0, true, Code::secureConnectionFailed},
        {CURLE_SSL_CACERT_BADFILE, 0, true, Code::secureConnectionFailed},
        {CURLE_ABORTED_BY_CALLBACK, 0, true, Code::cancelled},
        {CURLE_URL_MALFORMAT, 0, true, Code::badURL},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, true, Code::badServerResponse},
        {CURLE_TOO_MANY_REDIRECTS, 0, true, Code::httpTooManyRedirects},
        {CURLE_WEIRD_SERVER_REPLY, 0, true, Code::badServerResponse},
        {CURLE_FILESIZE_EXCEEDED, 0, true, Code::dataLengthExceedsMaximum},
        {CURLE_OUT_OF_MEMORY, 0, true, Code::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlErrorCodeForCurl(c.result, c.osErrno, c.online), c.expected)
            << curl_easy_strerror(c.result) << " errno " << c.osErrno;
    }
}

}  // namespace
}  // namespace corvane
