// Pipes, a wake-up event for poll(2) and sends that never raise SIGPIPE, over
// the Linux calls where they exist (pipe2, eventfd, MSG_NOSIGNAL) and their
// portable forms elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace corvane::descriptors {

// A pipe whose ends are closed on exec (and non-blocking when asked). False
// with errno set and nothing left open.
bool openPipe(int ends[2], bool nonBlocking = false);

// A flag other threads can poll for: descriptor() is readable (POLLIN) from
// raise() until clear(). An eventfd on Linux, a non-blocking pipe elsewhere.
class WakeEvent {
public:
    enum class Form {
        native,  // the platform's own (an eventfd on Linux)
        pipe,    // the portable form, on every platform
    };
    // Throws std::runtime_error ("eventfd: …", "pipe: …") when the system has
    // no descriptor left.
    explicit WakeEvent(Form form = Form::native);
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    int descriptor() const { return readEnd_; }
    // Any number of raises before a clear leave it readable; never blocks.
    void raise() const;
    void clear() const;

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;  // the same descriptor as readEnd_ for an eventfd
};

// send(2) with `flags` that gives EPIPE instead of raising SIGPIPE when the
// peer has closed the connection.
ssize_t sendWithoutSignal(int socket, const void* data, size_t size, int flags);

}  // namespace corvane::descriptors
