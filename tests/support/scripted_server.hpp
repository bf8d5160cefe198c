// A real HTTP server on 127.0.0.1 (ephemeral port) that answers from a script
// of canned answers and records every request it receives, so a test can
// drive a client against real sockets and assert on what was sent.
//
//   ScriptedServer server;
//   server.enqueue("POST", "/api/ingest", ScriptedAnswer::json(503, "{}"));
//   server.enqueue("POST", "/api/ingest", ScriptedAnswer::json(200, R"({"received":1})"));
//   Uploader uploader(server.baseURL(), "tok", 1000, 0.5, sleeper, session);
//   ... uploader.upload(payload) ...
//   EXPECT_EQ(server.requests().size(), 2u);
//   EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok");
//
// Which answer a request gets, first match wins:
//   1. the next queued answer for its method and path (enqueue(method, path, a));
//   2. the next answer of the general queue (enqueue(a));
//   3. the standing answer for its method and path (setDefault(method, path, a));
//   4. the standing answer for everything (setDefault(a));
//   5. 500 with the body "no scripted answer for METHOD PATH".
// Paths compare exactly, as sent (percent-encoded, without the query).
//
// Notes for tests that close connections: when a client reuses a kept-alive
// connection and the server closes it without answering, libcurl silently
// re-sends the request once on a new connection (and so takes the next
// answer). Use a fresh session, or make the dropped answer the first on its
// connection, when the count of answers matters.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/url.hpp"

namespace corvane::testing {

struct ScriptedAnswer {
    enum class Behaviour {
        respond,         // a complete answer
        dropConnection,  // close the connection without sending anything
        truncateBody,    // announce the whole body's length, send half of it, close
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "application/json";
    // When non-zero, the body is this many "x" bytes, streamed without being
    // held in memory (`body` is ignored).
    size_t generatedBodyBytes = 0;
    // Send the body with chunked transfer encoding, announcing no length.
    bool chunkedEncoding = false;
    // Seconds to wait before answering (cut short when the server stops).
    double delaySeconds = 0;
    // When non-zero, `body` is sent in this many pieces with a pause of
    // `tricklePauseSeconds` before each piece after the first: a slow link.
    size_t tricklePieces = 0;
    double tricklePauseSeconds = 0;
    Behaviour behaviour = Behaviour::respond;

    // `body` sent as given (it need not be valid JSON), typed application/json.
    static ScriptedAnswer json(int status, std::string body);
    static ScriptedAnswer json(int status, const char* body) { return json(status, std::string(body)); }
    // `body` serialised.
    static ScriptedAnswer json(int status, const nlohmann::json& body);
    static ScriptedAnswer text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static ScriptedAnswer html(int status, std::string page);
    static ScriptedAnswer dropped();
    static ScriptedAnswer truncated(int status, std::string body);
    static ScriptedAnswer large(int status, size_t bytes);
    // A body of `bytes` "x" bytes in chunked encoding: the client cannot know
    // its length in advance.
    static ScriptedAnswer largeChunked(int status, size_t bytes);

    // Copies with one more header / with a delay before answering / with the
    // body trickled out in pieces.
    ScriptedAnswer withHeader(std::string name, std::string value) const;
    ScriptedAnswer delayed(double seconds) const;
    ScriptedAnswer trickled(size_t pieces, double pauseSeconds) const;
};

struct RecordedRequest {
    std::string method;
    std::string path;                                          // as sent, percent-encoding kept, without "?query"
    std::string query;                                         // as sent, without the "?"; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    int remotePort = 0;  // the client's port: requests with equal ports shared a connection

    // Case-insensitive; nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
    bool hasHeader(std::string_view name) const { return header(name).has_value(); }
    // The body parsed as JSON (throws when it is not JSON).
    nlohmann::json json() const;
};

class ScriptedServer {
public:
    // Starts listening on 127.0.0.1 at an ephemeral port; throws when it cannot.
    ScriptedServer();
    // Stops: closes every open connection and waits for the server threads.
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string urlString(std::string_view path = "/") const;
    Url baseURL(std::string_view path = "/") const;

    void enqueue(ScriptedAnswer answer);
    void enqueue(std::string method, std::string path, ScriptedAnswer answer);
    void setDefault(ScriptedAnswer answer);
    void setDefault(std::string method, std::string path, ScriptedAnswer answer);

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // Only those for one method and path.
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    // TCP connections accepted so far.
    size_t connectionsAccepted() const;
    // Queued answers not yet used (both kinds of queue).
    size_t unusedAnswers() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
