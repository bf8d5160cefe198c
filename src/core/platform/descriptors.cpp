/*
 * Opens close-on-exec pipes, wakes threads that wait in poll and sends on sockets without SIGPIPE,
 * by a Linux call where CORVANE_LINUX_CALLS is set and otherwise through the functions in
 * namespace portable. A WakeEvent remembers its form only through its descriptors: equal ends mean
 * an eventfd, different ends a pipe. Its destructor, raise() and clear() branch on that
 * comparison, so the two members must stay equal or distinct as the constructor left them.
 */
#include "core/platform/descriptors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/platform/linux_calls.hpp"
#include "core/platform/portable_fallbacks.hpp"

#if CORVANE_LINUX_CALLS
#include <sys/eventfd.h>
#endif

namespace corvane {

namespace portable {

bool openPipe(int ends[2], bool nonBlocking) {
    if (::pipe(ends) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        const int flags = ::fcntl(ends[i], F_GETFL);
        if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0 ||
            (nonBlocking && (flags < 0 || ::fcntl(ends[i], F_SETFL, flags | O_NONBLOCK) != 0))) {
            // close may overwrite errno, so the value from the failed fcntl is kept for the
            // caller.
            const int error = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            errno = error;
            return false;
        }
    }
    return true;
}

ssize_t sendWithoutSignal(int socket, const void* data, size_t size, int flags) {
#if defined(SO_NOSIGPIPE)
    int yes = 1;
    (void)::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
    return ::send(socket, data, size, flags);
#else
    // A SIGPIPE raised by the send is directed at this thread: blocked, it
    // stays pending, and is taken away unless one was pending already.
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // The mask belongs to the calling thread, so other threads keep their own handling of SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t sent = ::send(socket, data, size, flags);
    const int error = errno;
    if (sent < 0 && error == EPIPE && !pendingBefore) {
        sigemptyset(&pending);
        sigpending(&pending);
        int taken = 0;
        // The membership test comes first because sigwait would sleep if no SIGPIPE were pending;
        // with one pending it returns at once.
        if (sigismember(&pending, SIGPIPE) == 1) sigwait(&pipeOnly, &taken);
    }
    // Restored only after the signal was taken, since unblocking a pending SIGPIPE would deliver
    // it.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return sent;
#endif
}

}  // namespace portable

namespace descriptors {

bool openPipe(int ends[2], bool nonBlocking) {
#if CORVANE_LINUX_CALLS
    return ::pipe2(ends, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) == 0;
#else
    return portable::openPipe(ends, nonBlocking);
#endif
}

WakeEvent::WakeEvent(Form form) {
#if CORVANE_LINUX_CALLS
    if (form == Form::native) {
        readEnd_ = writeEnd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (readEnd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
        return;
    }
#else
    (void)form;
#endif
    int ends[2];
    // Both ends must be non-blocking: clear() reads until the pipe is empty and raise() may meet a
    // full one.
    if (!portable::openPipe(ends, true)) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
}

WakeEvent::~WakeEvent() {
    ::close(readEnd_);
    // An eventfd is stored in both members and must be closed once; a second close could hit a
    // descriptor another thread has just been given.
    if (writeEnd_ != readEnd_) ::close(writeEnd_);
}

void WakeEvent::raise() const {
    // An eventfd takes eight bytes that add to its count; a pipe any byte. A
    // full pipe (EAGAIN) is readable already.
    const uint64_t one = 1;
    const size_t size = writeEnd_ == readEnd_ ? sizeof one : 1;
    [[maybe_unused]] const ssize_t n = ::write(writeEnd_, &one, size);
}

void WakeEvent::clear() const {
    // One read empties an eventfd; a pipe is read until nothing is left.
    uint64_t scratch[64];
    const size_t size = writeEnd_ == readEnd_ ? sizeof(uint64_t) : sizeof scratch;
    // For an eventfd the second condition ends the loop after one read. For a pipe it goes on, 512
    // bytes at a time, until read reports EAGAIN.
    while (::read(readEnd_, scratch, size) > 0 && writeEnd_ != readEnd_) {}
}

ssize_t sendWithoutSignal(int socket, const void* data, size_t size, int flags) {
#if CORVANE_LINUX_CALLS
    return ::send(socket, data, size, flags | MSG_NOSIGNAL);
#else
    return portable::sendWithoutSignal(socket, data, size, flags);
#endif
}

}  // namespace descriptors

}  // namespace corvane
