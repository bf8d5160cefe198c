/*
 * Opens bare TCP sockets on loopback, at ports the kernel picks. The listening constructor and
 * closedLoopbackPort both start from boundSocket; only the constructor goes on to listen. The
 * object owns the listening descriptor and those from connectWithoutWaiting, and closes them
 * together.
 */
#include "support/raw_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A socket bound to 127.0.0.1 at an ephemeral port, and that port.
int boundSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 leaves the choice to the kernel, so getsockname has to follow bind to
    // learn the number.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot bind a socket on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

RawListener::RawListener(int backlog) {
    fd_ = boundSocket(port_);
    // A destructor does not run when its constructor throws, so the descriptor is closed here.
    if (::listen(fd_, backlog) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
}

RawListener::~RawListener() {
    for (const int fd : clients_) ::close(fd);
    ::close(fd_);
}

std::string RawListener::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
}

int RawListener::accept() const { return ::accept(fd_, nullptr, nullptr); }

void RawListener::connectWithoutWaiting() {
    // Non-blocking, so that connect returns at once even when the backlog is full and the
    // handshake cannot finish.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in address = loopback(port_);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    clients_.push_back(fd);
}

int closedLoopbackPort() {
    int port = 0;
    ::close(boundSocket(port));
    return port;
}

}  // namespace corvane::testing
