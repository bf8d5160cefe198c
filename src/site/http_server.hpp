// The HTTP server under corvane-site: cpp-httplib's request handling, with
// connections of our own that hold every request to deadlines and size caps,
// a worker pool that grows with the open connections, and a stop that ends
// every connection within a short grace instead of waiting for its client.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/platform/descriptors.hpp"

namespace corvane::site {

struct ConnectionLimits {
    using Duration = std::chrono::milliseconds;
    // The request line and headers must arrive within this, counted from the
    // start of the request (a new connection, or the first byte after a
    // kept-alive one went quiet).
    Duration headerTimeout{10'000};
    // The body must arrive within this once the headers are in.
    Duration bodyTimeout{60'000};
    // No byte for this long ends a request at any stage.
    Duration idleTimeout{5'000};
    // How long a kept-alive connection may wait for its next request.
    Duration keepAliveTimeout{5'000};
    // How long one write of an answer may wait for the client to take it.
    Duration writeTimeout{5'000};
    // After a stop, answers still being written get this long.
    Duration stopGrace{1'000};
    size_t maxHeaderBytes = 64 * 1024;  // request line and headers together
    size_t maxHeaderLines = 100;        // header lines, request line not counted
    // The largest body after transfer decoding. On the wire a body may take an
    // eighth more plus 64 KiB (chunk framing); past that, reading stops.
    size_t maxBodyBytes = 8 * 1024 * 1024;
    // Connections served at once, one thread each. Threads are cheap while
    // they wait on a slow client, so there are enough for a thousand of them
    // without an honest client waiting its turn.
    size_t maxWorkers = 1024;
    // Connections that wait for a thread; beyond this they are refused at
    // once with 503 and Retry-After.
    size_t maxQueued = 256;
    // Connections from one client address served at once; more are refused
    // the same way, so one host cannot take every thread.
    size_t maxPerAddress = 64;
    size_t keepAliveMaxCount = 1000;

    size_t maxBodyWireBytes() const { return maxBodyBytes + maxBodyBytes / 8 + 64 * 1024; }
};

// Why the reading of a request was cut short.
enum class Refusal {
    none,
    headerTooLarge,  // over maxHeaderBytes or maxHeaderLines
    bodyTooLarge,    // over maxBodyWireBytes on the wire
    timedOut,        // a deadline or the idle timeout passed
    stopping,        // the server is stopping
};

// A worker pool for the server's connections: one thread per connection being
// served, started on demand up to a maximum; threads idle for a while end.
// Connections beyond the maximum wait in order for a free thread.
class ConnectionPool : public httplib::TaskQueue {
public:
    // With every thread busy and `maxQueued` connections waiting, a new one
    // is handed to its job on the calling thread with busy() true: the job
    // then only refuses it.
    ConnectionPool(size_t maxThreads, size_t maxQueued, std::atomic<int64_t>& accepted);
    ~ConnectionPool() override;

    void enqueue(std::function<void()> job) override;
    // Runs what is queued, then joins every thread.
    void shutdown() override;

    size_t threadCount() const;
    // True on a thread running a job that was not queued for lack of room.
    static bool busy();

private:
    void work(uint64_t id);
    void joinRetired();  // with mutex_ held

    const size_t maxThreads_;
    const size_t maxQueued_;
    std::atomic<int64_t>& accepted_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> retired_;
    uint64_t nextId_ = 0;
    size_t idle_ = 0;
    size_t starting_ = 0;  // threads started that have not yet looked for a job
    bool shuttingDown_ = false;
};

class BoundedHttpServer : public httplib::Server {
public:
    explicit BoundedHttpServer(ConnectionLimits limits);
    ~BoundedHttpServer() override;

    // TCP connections accepted so far.
    int64_t connectionsAccepted() const { return accepted_.load(); }

    // The library listens with a backlog of 5, so a burst of new connections
    // overflows it and waits out SYN retries (a second or more each). Call
    // after binding.
    void widenAcceptQueue();

    // Starts ending every connection: reads stop at once, answers being
    // written get the stop grace. Call before stop(), whose join then takes
    // no longer than that grace.
    void beginStop();
    // Undoes beginStop() for a server that is started again.
    void resetStop();

    // When the request being handled on this thread had its reading cut
    // short, the status that says why (408, 413, 431, 503); for error
    // handlers, which otherwise see only the library's generic 400.
    static std::optional<int> refusalStatus();
    // Ends the connection after the answer being made on this thread: for an
    // answer given before the request's body was read.
    static void closeAfterAnswer();

protected:
    bool process_and_close_socket(socket_t sock) override;

private:
    // Counts a connection of `address`; false when it already has its share.
    bool admitAddress(const std::string& address);
    void releaseAddress(const std::string& address);

    ConnectionLimits limits_;
    std::atomic<int64_t> accepted_{0};
    std::mutex addressesMutex_;
    std::unordered_map<std::string, size_t> perAddress_;
    descriptors::WakeEvent stopEvent_;  // raised once stopping
    std::atomic<bool> stopping_{false};
};

}  // namespace corvane::site
