#include "site/http_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "site/http_status.hpp"

namespace corvane::site {

using SteadyClock = std::chrono::steady_clock;

// --- the pool ------------------------------------------------------------------

namespace {
// A thread beyond the first few ends after this long without a connection.
constexpr auto idleThreadLifetime = std::chrono::seconds(30);
constexpr size_t warmThreads = 4;
}  // namespace

namespace {
thread_local bool refusingForLackOfRoom = false;
}  // namespace

ConnectionPool::ConnectionPool(size_t maxThreads, size_t maxQueued, std::atomic<int64_t>& accepted)
    : maxThreads_(std::max<size_t>(1, maxThreads)), maxQueued_(maxQueued), accepted_(accepted) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

bool ConnectionPool::busy() { return refusingForLackOfRoom; }

void ConnectionPool::enqueue(std::function<void()> job) {
    ++accepted_;
    std::unique_lock lock(mutex_);
    joinRetired();
    // Idle threads and those just started each take one job at once; the
    // rest of the jobs wait.
    if (threads_.size() >= maxThreads_ && jobs_.size() >= idle_ + starting_ + maxQueued_) {
        lock.unlock();
        refusingForLackOfRoom = true;
        job();
        refusingForLackOfRoom = false;
        return;
    }
    jobs_.push_back(std::move(job));
    // Every idle thread takes one job; start another when they are too few.
    if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
        const uint64_t id = nextId_++;
        ++starting_;
        threads_.emplace(id, std::thread([this, id] { work(id); }));
    } else {
        wake_.notify_one();
    }
}

void ConnectionPool::work(uint64_t id) {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, idleThreadLifetime, [this] { return !jobs_.empty() || shuttingDown_; });
        --idle_;
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (shuttingDown_) return;
        if (!woken && threads_.size() - retired_.size() > warmThreads) {
            retired_.push_back(id);  // joined by the next enqueue or the shutdown
            return;
        }
    }
}

void ConnectionPool::joinRetired() {
    for (const uint64_t id : retired_) {
        const auto found = threads_.find(id);
        if (found == threads_.end()) continue;
        found->second.join();  // it has left the lock and is ending
        threads_.erase(found);
    }
    retired_.clear();
}

void ConnectionPool::shutdown() {
    std::map<uint64_t, std::thread> all;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        all.swap(threads_);
        retired_.clear();
    }
    wake_.notify_all();
    for (auto& [id, thread] : all) thread.join();
}

size_t ConnectionPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - retired_.size();
}

// --- one connection ----------------------------------------------------------------

namespace {

int pollMilliseconds(SteadyClock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

// Refuses a connection before reading its request: a short 503 written
// without waiting, what the client already sent read away (so the close is
// not a reset that could swallow the answer), then the close.
void refuseBusy(socket_t sock, const char* why) {
    const std::string body = std::string("{\"error\":\"") + why + "\"}";
    const std::string answer =
        std::string("HTTP/1.1 503 ") + reasonPhrase(503) +
        "\r\nContent-Type: application/json\r\nRetry-After: 1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t sent =
        descriptors::sendWithoutSignal(sock, answer.data(), answer.size(), MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(sock, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {}
    ::close(sock);
}

int statusFor(Refusal refusal) {
    switch (refusal) {
        case Refusal::headerTooLarge: return 431;
        case Refusal::bodyTooLarge: return 413;
        case Refusal::timedOut: return 408;
        case Refusal::stopping:
        case Refusal::none: break;
    }
    return 503;
}

std::string addressText(const sockaddr_storage& address, socklen_t length, int& port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(service);
    return host;
}

// The library's request handling reads and writes through this. Reads are
// buffered and held to the request's deadlines and caps; once a cap or a
// deadline is passed, or the server stops, every further read fails, so the
// library gives up on the request, and the connection ends after it.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const ConnectionLimits& limits, int stopEvent)
        : sock_(sock), limits_(limits), stopEvent_(stopEvent) {}

    // A new request starts: headers first, with a fresh deadline.
    void beginRequest() {
        headerPhase_ = true;
        headerBytes_ = 0;
        lines_ = 0;
        lineLength_ = 0;
        previous_ = 0;
        bodyBytes_ = 0;
        requestBytes_ = 0;
        written_ = 0;
        deadline_ = SteadyClock::now() + limits_.headerTimeout;
    }

    // Between kept-alive requests: true once the next request's first bytes
    // are here; false when the client closed, stayed quiet or the server stops.
    bool waitForNextRequest() {
        if (pos_ < end_) return true;
        const auto until = SteadyClock::now() + limits_.keepAliveTimeout;
        for (;;) {
            const auto now = SteadyClock::now();
            if (now >= until) return false;
            const int ready = waitFor(POLLIN, until - now, true);
            if (ready < 0) return false;
            if (ready > 0) return fill(until);
        }
    }

    Refusal refusal() const { return refusal_; }
    bool stopping() const { return stopSeen_.has_value(); }

    // A request cut short before the library wrote anything still gets an
    // answer (nothing is said to a client that sent nothing).
    void answerIfSilent() {
        if (written_ > 0 || requestBytes_ == 0 || refusal_ == Refusal::none || refusal_ == Refusal::stopping) return;
        const int status = statusFor(refusal_);
        const std::string body = std::string("{\"error\":\"") + errorText(status) + "\"}";
        const std::string answer =
            "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        for (size_t at = 0; at < answer.size();) {
            const ssize_t n = write(answer.data() + at, answer.size() - at);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

    // Closes the connection. After a refused body or header the client may
    // still be sending: the answer is followed by a short drain of what comes
    // in, so the client reads the answer instead of a reset.
    // The answer went out before the body was read: drain it on close too.
    void drainOnClose() { drainOnClose_ = true; }

    void close() {
        if (drainOnClose_ || refusal_ == Refusal::headerTooLarge || refusal_ == Refusal::bodyTooLarge) {
            ::shutdown(sock_, SHUT_WR);
            const auto until = SteadyClock::now() + std::chrono::seconds(1);
            size_t drained = 0;
            while (drained < limits_.maxBodyWireBytes()) {
                const auto now = SteadyClock::now();
                if (now >= until || waitFor(POLLIN, until - now, !stopSeen_) <= 0) break;
                const ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
                if (n <= 0) break;
                drained += static_cast<size_t>(n);
            }
        }
        ::shutdown(sock_, SHUT_RDWR);
        ::close(sock_);
    }

    bool is_readable() const override { return pos_ < end_ || pollOnce(POLLIN) > 0; }
    bool is_writable() const override { return pollOnce(POLLOUT) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (refusal_ != Refusal::none) return -1;
        if (pos_ == end_ && !fill(deadline_)) return refusal_ == Refusal::none && atEnd_ ? 0 : -1;
        size_t n = std::min(size, end_ - pos_);
        if (headerPhase_) {
            // Look at each byte for the blank line that ends the headers, so
            // the body is counted (and timed) as a body.
            size_t i = 0;
            while (i < n && headerPhase_) {
                const char c = buffer_[pos_ + i++];
                if (++headerBytes_ > limits_.maxHeaderBytes) return refuse(Refusal::headerTooLarge);
                if (c == '\n') {
                    if (lines_ > 0 && lineLength_ == 1 && previous_ == '\r') {
                        headerPhase_ = false;
                        deadline_ = SteadyClock::now() + limits_.bodyTimeout;
                    } else if (++lines_ > limits_.maxHeaderLines + 1) {
                        return refuse(Refusal::headerTooLarge);
                    }
                    lineLength_ = 0;
                } else {
                    ++lineLength_;
                }
                previous_ = c;
            }
            n = i;
        } else {
            if (bodyBytes_ + n > limits_.maxBodyWireBytes()) return refuse(Refusal::bodyTooLarge);
            bodyBytes_ += n;
        }
        std::memcpy(ptr, buffer_.data() + pos_, n);
        pos_ += n;
        requestBytes_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        const auto until = SteadyClock::now() + limits_.writeTimeout;
        for (;;) {
            auto end = until;
            if (stopSeen_) end = std::min(end, *stopSeen_ + limits_.stopGrace);
            const auto now = SteadyClock::now();
            if (now >= end) return -1;
            const int ready = waitFor(POLLOUT, end - now, !stopSeen_);
            if (ready < 0) {
                if (stopSeen_) continue;  // the stop began: write on within the grace
                return -1;
            }
            if (ready == 0) continue;
            const ssize_t n = descriptors::sendWithoutSignal(sock_, ptr, size, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n > 0) written_ += static_cast<size_t>(n);
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = addressText(address, length, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = addressText(address, length, port);
    }

    socket_t socket() const override { return sock_; }

private:
    ssize_t refuse(Refusal why) {
        refusal_ = why;
        return -1;
    }

    // Waits up to `left` for `events` on the socket. 1: ready; 0: time is
    // up; -1: the socket failed, or (with `watchStop`) the server stops.
    int waitFor(short events, SteadyClock::duration left, bool watchStop) {
        pollfd fds[2] = {{sock_, events, 0}, {stopEvent_, POLLIN, 0}};
        const int count = poll(fds, watchStop ? 2 : 1, pollMilliseconds(left));
        if (count < 0) return errno == EINTR ? 0 : -1;
        if (watchStop && (fds[1].revents & POLLIN)) {
            if (!stopSeen_) stopSeen_ = SteadyClock::now();
            return -1;
        }
        if (count == 0) return 0;
        return (fds[0].revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
    }

    int pollOnce(short events) const {
        pollfd fd{sock_, events, 0};
        return poll(&fd, 1, 0);
    }

    // Refills the buffer, waiting no later than `deadline` and no longer than
    // the idle timeout.
    bool fill(SteadyClock::time_point deadline) {
        const auto idleEnd = SteadyClock::now() + limits_.idleTimeout;
        const auto until = std::min(deadline, idleEnd);
        for (;;) {
            const auto now = SteadyClock::now();
            if (now >= until) {
                refusal_ = Refusal::timedOut;
                return false;
            }
            const int ready = waitFor(POLLIN, until - now, true);
            if (ready < 0) {
                if (stopSeen_) refusal_ = Refusal::stopping;
                return false;
            }
            if (ready == 0) continue;
            const ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n > 0) {
                pos_ = 0;
                end_ = static_cast<size_t>(n);
                return true;
            }
            if (n == 0) {
                atEnd_ = true;
                return false;
            }
            if (errno != EINTR && errno != EAGAIN) return false;
        }
    }

    const socket_t sock_;
    const ConnectionLimits& limits_;
    const int stopEvent_;

    std::array<char, 16 * 1024> buffer_;
    size_t pos_ = 0, end_ = 0;
    bool atEnd_ = false;
    std::optional<SteadyClock::time_point> stopSeen_;
    Refusal refusal_ = Refusal::none;
    bool drainOnClose_ = false;

    // The request being read.
    SteadyClock::time_point deadline_;
    bool headerPhase_ = true;
    size_t headerBytes_ = 0, lines_ = 0, lineLength_ = 0;
    char previous_ = 0;
    size_t bodyBytes_ = 0, requestBytes_ = 0, written_ = 0;
};

// The connection this thread serves, for refusalStatus().
thread_local const ConnectionStream* servedHere = nullptr;
thread_local bool closeAfterThisAnswer = false;

}  // namespace

// --- the server ----------------------------------------------------------------

BoundedHttpServer::BoundedHttpServer(ConnectionLimits limits) : limits_(limits) {
    set_keep_alive_max_count(limits_.keepAliveMaxCount);
    set_payload_max_length(limits_.maxBodyBytes);
    new_task_queue = [this] { return new ConnectionPool(limits_.maxWorkers, limits_.maxQueued, accepted_); };
}

BoundedHttpServer::~BoundedHttpServer() = default;

void BoundedHttpServer::widenAcceptQueue() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);  // listening again only changes the backlog
}

void BoundedHttpServer::beginStop() {
    stopping_ = true;
    stopEvent_.raise();
}

void BoundedHttpServer::resetStop() {
    stopEvent_.clear();
    stopping_ = false;
}

void BoundedHttpServer::closeAfterAnswer() { closeAfterThisAnswer = true; }

std::optional<int> BoundedHttpServer::refusalStatus() {
    if (!servedHere || servedHere->refusal() == Refusal::none) return std::nullopt;
    return statusFor(servedHere->refusal());
}

bool BoundedHttpServer::admitAddress(const std::string& address) {
    std::lock_guard lock(addressesMutex_);
    size_t& count = perAddress_[address];
    if (count >= limits_.maxPerAddress) return false;
    ++count;
    return true;
}

void BoundedHttpServer::releaseAddress(const std::string& address) {
    std::lock_guard lock(addressesMutex_);
    const auto found = perAddress_.find(address);
    if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
    if (ConnectionPool::busy()) {
        refuseBusy(sock, "the site is busy; retry in a second");
        return false;
    }
    std::string address;
    {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int port = 0;
        if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            address = addressText(peer, length, port);
    }
    if (!admitAddress(address)) {
        refuseBusy(sock, "too many connections from this address; retry in a second");
        return false;
    }
    struct Release {
        BoundedHttpServer& server;
        const std::string& address;
        ~Release() { server.releaseAddress(address); }
    } release{*this, address};

    ConnectionStream stream(sock, limits_, stopEvent_.descriptor());
    servedHere = &stream;
    bool ok = true;
    for (size_t served = 0; served < limits_.keepAliveMaxCount && !stopping_; ++served) {
        if (served > 0 && !stream.waitForNextRequest()) break;
        stream.beginRequest();
        bool closeRequested = false;
        closeAfterThisAnswer = false;
        const bool last = served + 1 == limits_.keepAliveMaxCount;
        ok = process_request(stream, last, closeRequested, nullptr);
        if (stream.refusal() != Refusal::none) {
            stream.answerIfSilent();
            break;
        }
        if (closeAfterThisAnswer) {
            stream.drainOnClose();
            break;
        }
        if (!ok || closeRequested || stream.stopping()) break;
    }
    servedHere = nullptr;
    stream.close();
    return ok;
}

}  // namespace corvane::site
