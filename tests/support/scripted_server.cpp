/*
 * Runs an httplib server on its own thread, bound to a loopback port the system picks, and plays
 * scripted answers back to its clients. Tests build ScriptedAnswer values, adjust copies of them,
 * and hand them to the server's queues or defaults. On httplib's worker threads, State::handle
 * records a request, asks next() for an answer, waits out its delay, then sends, cuts short or
 * drops it. The test thread and the workers meet in State, whose mutex guards the script and the
 * record. Stopping keeps an order: set the flag, wake delayed handlers, stop the server, end its
 * connections, join.
 */
#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

// ---------------------------------------------------------------------------
// Answers and recorded requests

ScriptedAnswer ScriptedAnswer::json(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// dump() yields a std::string, so this reaches the overload above and does not call itself.
ScriptedAnswer ScriptedAnswer::json(int status, const nlohmann::json& body) { return json(status, body.dump()); }

ScriptedAnswer ScriptedAnswer::text(int status, std::string body, std::string contentType) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.contentType = std::move(contentType);
    return a;
}

ScriptedAnswer ScriptedAnswer::html(int status, std::string page) {
    return text(status, std::move(page), "text/html; charset=utf-8");
}

// Status, headers and body keep their defaults, since handle() ends the connection before looking
// at them.
ScriptedAnswer ScriptedAnswer::dropped() {
    ScriptedAnswer a;
    a.behaviour = Behaviour::dropConnection;
    return a;
}

// The full length is still announced, but handle() stops after body.size() / 2 bytes: a 9-byte
// body is announced as 9 and ends after 4.
ScriptedAnswer ScriptedAnswer::truncated(int status, std::string body) {
    ScriptedAnswer a = json(status, std::move(body));
    a.behaviour = Behaviour::truncateBody;
    return a;
}

// Only the length is kept and body stays empty. With bytes at 0, handle() takes its ordinary path
// and sends that empty body.
ScriptedAnswer ScriptedAnswer::large(int status, size_t bytes) {
    ScriptedAnswer a;
    a.status = status;
    a.generatedBodyBytes = bytes;
    a.contentType = "application/octet-stream";
    return a;
}

ScriptedAnswer ScriptedAnswer::largeChunked(int status, size_t bytes) {
    ScriptedAnswer a = large(status, bytes);
    a.chunkedEncoding = true;
    return a;
}

// The original is left as it was, so one base answer can be varied. Headers are appended, not
// replaced: a name added twice is sent twice.
ScriptedAnswer ScriptedAnswer::withHeader(std::string name, std::string value) const {
    ScriptedAnswer a = *this;
    a.headers.emplace_back(std::move(name), std::move(value));
    return a;
}

ScriptedAnswer ScriptedAnswer::delayed(double seconds) const {
    ScriptedAnswer a = *this;
    a.delaySeconds = seconds;
    return a;
}

// Takes effect only on a responding answer with a non-empty body and no chunked encoding, which
// handle() checks for first.
ScriptedAnswer ScriptedAnswer::trickled(size_t pieces, double pauseSeconds) const {
    ScriptedAnswer a = *this;
    a.tricklePieces = pieces;
    a.tricklePauseSeconds = pauseSeconds;
    return a;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, and char may be signed, hence
        // the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// When a name was sent more than once, the first recorded value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

// ---------------------------------------------------------------------------
// The server

namespace {

using Route = std::pair<std::string, std::string>;

// Counts accepted connections: httplib hands every accepted socket to its
// task queue exactly once.
class CountingQueue : public httplib::TaskQueue {
public:
    // httplib owns and deletes the queue, while the counter belongs to State and must outlive it.
    CountingQueue(std::atomic<size_t>& counter, size_t threads) : counter_(counter), pool_(threads) {}
    void enqueue(std::function<void()> fn) override {
        // Counted before the hand-over, so a connection is already in the count when its handler
        // runs.
        ++counter_;
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    std::atomic<size_t>& counter_;
    httplib::ThreadPool pool_;
};

// Gives -1 for a descriptor that is not an IPv4 socket, such as a file or a pipe. A bound port is
// positive, so these never match in shutdownConnections.
int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The listening socket shares the server's local port but has no peer, so getpeername fails and
// the -1 makes shutdownConnections pass over it.
int peerPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// httplib does not hand its connection sockets to handlers, so the server
// finds them among the process's descriptors: accepted sockets are the ones
// whose local port is the server's and that have a peer. shutdown() (not
// close) ends the connection while leaving the descriptor to httplib.
void shutdownConnections(int serverPort, std::optional<int> clientPort) {
    // The entries are named after the process's open descriptors; the digit test below drops "."
    // and "..". If the directory cannot be opened, no connection is ended.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    std::vector<int> fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') fds.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    for (int fd : fds) {
        // A client in this same process has the server's port as its peer, not as its local port,
        // so its end is left alone.
        if (localPort(fd) != serverPort) continue;
        const int peer = peerPort(fd);
        if (peer < 0 || (clientPort && peer != *clientPort)) continue;
        ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace

// Shared by the test thread and httplib's threads. It lives on the heap, so the pointer the
// callbacks capture stays valid, and the destructor joins the thread before freeing it. port is
// written before that thread starts and only read afterwards, and accepted is atomic; the members
// from stopping to recorded need the mutex.
struct ScriptedServer::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<size_t> accepted{0};

    mutable std::mutex mutex;
    std::condition_variable stopCondition;
    bool stopping = false;
    std::map<Route, std::deque<ScriptedAnswer>> routeQueues;
    std::deque<ScriptedAnswer> queue;
    std::map<Route, ScriptedAnswer> routeDefaults;
    std::optional<ScriptedAnswer> fallback;
    std::vector<RecordedRequest> recorded;

    // Choosing and removing happen under one lock, so two simultaneous requests cannot take the
    // same queued answer. Queued answers are moved out; standing ones are copied and stay. With
    // one answer queued for a route and a default set for it, the first request takes the queued
    // one; the second finds that deque empty, tries the general queue, then gets the default.
    ScriptedAnswer next(const std::string& method, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        const Route route{method, path};
        if (auto it = routeQueues.find(route); it != routeQueues.end() && !it->second.empty()) {
            ScriptedAnswer a = std::move(it->second.front());
            it->second.pop_front();
            return a;
        }
        if (!queue.empty()) {
            ScriptedAnswer a = std::move(queue.front());
            queue.pop_front();
            return a;
        }
        if (auto it = routeDefaults.find(route); it != routeDefaults.end()) return it->second;
        if (fallback) return *fallback;
        return ScriptedAnswer::text(500, "no scripted answer for " + method + " " + path);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        // target is still percent-encoded: "/a%20b?x=1" gives path "/a%20b" and query "x=1".
        // Without a "?", find returns npos and substr takes the whole target.
        const size_t question = req.target.find('?');
        r.path = req.target.substr(0, question);
        if (question != std::string::npos) r.query = req.target.substr(question + 1);
        for (const auto& [name, value] : req.headers) {
            // httplib adds these to every request it reads; the client never sent them.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            r.headers.emplace_back(name, value);
        }
        r.body = req.body;
        r.remotePort = req.remote_port;
        {
            // Recording comes before the answer, so dropped and delayed requests show up in
            // requests() too. The lock must end with this block because next() takes the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back(r);
        }

        const ScriptedAnswer answer = next(r.method, r.path);
        if (answer.delaySeconds > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            // Waiting releases the mutex, so other requests proceed meanwhile; the predicate ends
            // the wait early once the destructor sets stopping.
            stopCondition.wait_for(lock, std::chrono::duration<double>(answer.delaySeconds), [&] { return stopping; });
        }

        switch (answer.behaviour) {
            case ScriptedAnswer::Behaviour::dropConnection:
                // The client's port singles out this connection, leaving other clients connected.
                shutdownConnections(port, req.remote_port);
                res.status = 500;  // never arrives: the connection is gone
                return;
            case ScriptedAnswer::Behaviour::truncateBody: {
                res.status = answer.status;
                for (const auto& [name, value] : answer.headers) res.set_header(name, value);
                // The provider runs after handle() has returned and answer is gone, so the lambda
                // needs its own copy of the body.
                const std::string body = answer.body;
                res.set_content_provider(body.size(), answer.contentType,
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset == 0) sink.write(body.data(), body.size() / 2);
                                             return false;  // abort: httplib closes the connection
                                         });
                return;
            }
            case ScriptedAnswer::Behaviour::respond: break;
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        // The order of these branches decides when options are combined: chunked encoding wins
        // over trickling, and trickling needs a real body, so a generated one falls through to
        // plain streaming.
        if (answer.generatedBodyBytes > 0 && answer.chunkedEncoding) {
            const size_t total = answer.generatedBodyBytes;
            res.set_chunked_content_provider(answer.contentType, [total](size_t offset, httplib::DataSink& sink) {
                static const std::string filler(64 * 1024, 'x');
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                // offset counts the bytes already sent. A total of 150000 goes out as 65536, 65536
                // and 18928 bytes; the next call sees offset at the total and finishes.
                return sink.write(filler.data(), std::min(total - offset, filler.size()));
            });
        } else if (answer.chunkedEncoding) {
            const std::string body = answer.body;
            res.set_chunked_content_provider(answer.contentType, [body](size_t offset, httplib::DataSink& sink) {
                // An empty body skips the write and goes straight to done(), which ends the
                // chunked stream.
                if (offset < body.size() && !sink.write(body.data() + offset, body.size() - offset)) return false;
                sink.done();
                return true;
            });
        } else if (answer.tricklePieces > 0 && !answer.body.empty()) {
            const std::string body = answer.body;
            // Rounds up so the pieces cover the whole body: 10 bytes in 4 pieces gives a size of
            // 3, sent as 3, 3, 3 and 1. Asking for more pieces than there are bytes gives single
            // bytes.
            const size_t piece = std::max<size_t>(1, (body.size() + answer.tricklePieces - 1) / answer.tricklePieces);
            const auto pause = std::chrono::duration<double>(answer.tricklePauseSeconds);
            res.set_content_provider(body.size(), answer.contentType,
                                     [body, piece, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) std::this_thread::sleep_for(pause);
                                         return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
                                     });
        } else if (answer.generatedBodyBytes > 0) {
            res.set_content_provider(answer.generatedBodyBytes, answer.contentType,
                                     [](size_t, size_t length, httplib::DataSink& sink) {
                                         static const std::string filler(64 * 1024, 'x');
                                         // length is what remains of the announced size, so the
                                         // minimum keeps the last write from overrunning it.
                                         return sink.write(filler.data(), std::min(length, filler.size()));
                                     });
        } else if (!answer.contentType.empty()) {
            res.set_content(answer.body, answer.contentType);
        } else {
            // Assigning the body directly sets no content type, unlike set_content.
            res.body = answer.body;
        }
    }
};

ScriptedServer::ScriptedServer() : state_(std::make_unique<State>()) {
    // A client that hangs up must not kill the test process with SIGPIPE.
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;

    State* s = state_.get();
    // httplib takes ownership of the returned queue. A kept-alive connection holds its thread
    // between requests, so with 16 threads a seventeenth open connection waits for one to end.
    s->server.new_task_queue = [s] { return new CountingQueue(s->accepted, 16); };
    // A low limit would make httplib close a reused connection after a few requests, changing
    // connection counts and remote ports in the record.
    s->server.set_keep_alive_max_count(100000);
    // httplib writes headers and body separately; without this, Nagle and
    // delayed ACKs add ~40 ms to many answers.
    s->server.set_tcp_nodelay(true);
    const auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
    // Every path, including ones whose decoded form holds a line break.
    const std::string any = "[\\s\\S]*";
    s->server.Get(any, handler);
    s->server.Post(any, handler);
    s->server.Put(any, handler);
    s->server.Patch(any, handler);
    s->server.Delete(any, handler);
    s->server.Options(any, handler);
    // Binding happens here, before the thread starts, so port() is valid once the constructor
    // returns and a failure can be thrown to the caller.
    s->port = s->server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) throw std::runtime_error("scripted server: cannot bind 127.0.0.1");
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // httplib's stop() does nothing until the accept loop runs; a server
    // stopped before that would never stop.
    while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
    {
        // Setting the flag under the mutex keeps a handler that has just tested it from missing
        // the notification and sleeping out its delay.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stopCondition.notify_all();
    state_->server.stop();
    // Idle kept-alive connections would hold their threads for httplib's
    // keep-alive timeout; end them so stopping is immediate.
    shutdownConnections(state_->port, std::nullopt);
    // Handlers use State through a raw pointer, so the thread must end before state_ is destroyed.
    if (state_->thread.joinable()) state_->thread.join();
}

int ScriptedServer::port() const { return state_->port; }

std::string ScriptedServer::urlString(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

Url ScriptedServer::baseURL(std::string_view path) const {
    auto url = Url::parse(urlString(path));
    if (!url) throw std::runtime_error("scripted server: bad path " + std::string(path));
    return *url;
}

void ScriptedServer::enqueue(ScriptedAnswer answer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.push_back(std::move(answer));
}

void ScriptedServer::enqueue(std::string method, std::string path, ScriptedAnswer answer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The first answer for a route creates its deque; later ones line up behind it.
    state_->routeQueues[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void ScriptedServer::setDefault(ScriptedAnswer answer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->fallback = std::move(answer);
}

void ScriptedServer::setDefault(std::string method, std::string path, ScriptedAnswer answer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->routeDefaults[{std::move(method), std::move(path)}] = std::move(answer);
}

// Returns a copy made under the lock, so a test can inspect it while workers go on recording.
std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->recorded;
}

std::vector<RecordedRequest> ScriptedServer::requests(std::string_view method, std::string_view path) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<RecordedRequest> matching;
    for (const auto& r : state_->recorded) {
        if (r.method == method && r.path == path) matching.push_back(r);
    }
    return matching;
}

size_t ScriptedServer::connectionsAccepted() const { return state_->accepted.load(); }

// Standing answers are not counted, as they are never used up. Two general answers and one for a
// route give 3, and 0 means the queued script was played out.
size_t ScriptedServer::unusedAnswers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t count = state_->queue.size();
    for (const auto& [route, answers] : state_->routeQueues) count += answers.size();
    return count;
}

}  // namespace corvane::testing
