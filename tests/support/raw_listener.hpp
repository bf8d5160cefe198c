// Loopback sockets without an HTTP server behind them, for what a client does
// when the other end never answers HTTP: a listener that accepts only when
// asked, and a port that nothing listens on.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

class RawListener {
public:
    // Listens on 127.0.0.1 at an ephemeral port with this accept backlog;
    // throws when it cannot.
    explicit RawListener(int backlog);
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    int port() const { return port_; }
    // "SCHEME://127.0.0.1:PORT/".
    std::string url(const std::string& scheme = "http") const;
    // Waits for the next connection; its descriptor, which the caller closes.
    int accept() const;
    // Opens a connection to the listener without waiting for it to be
    // accepted; closed with the listener.
    void connectWithoutWaiting();

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closedLoopbackPort();

}  // namespace corvane::testing
