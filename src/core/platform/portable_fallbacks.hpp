// The portable forms of the platform layer's Linux calls, in plain POSIX that
// macOS and every other system have. The platform functions use them where
// CORVANE_LINUX_CALLS is 0 (linux_calls.hpp); they are compiled on every
// platform so that the tests run them on Linux as well. Everything outside
// core/platform calls the platform functions, never these.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/platform/clock.hpp"
#include "core/platform/memory.hpp"

namespace corvane::portable {

// pipe(2), then close-on-exec (and non-blocking when asked) on both ends: what
// pipe2 does in one call. False with errno set and nothing left open.
bool openPipe(int ends[2], bool nonBlocking);

// CLOCK_MONOTONIC in seconds. Where it stops while the computer is suspended,
// so do the waits measured on it.
double monotonicSeconds();
// One nanosleep of `seconds`, at most one second, so that a wait measured on a
// clock that kept running through a suspension ends soon after the wake.
void napBriefly(double seconds);

// Swaps two folders without an exchanging rename: `installed` moves aside,
// `staged` into its place, and the old one to `staged`. A failure of the
// second move puts `installed` back. Throws FileError("replace", installed).
void swapByRenames(const std::string& staged, const std::string& installed);

// send(2) that never raises SIGPIPE when the peer has gone (EPIPE instead):
// SO_NOSIGPIPE where the system has it, otherwise with SIGPIPE blocked on this
// thread during the call and the one the call raised taken away.
ssize_t sendWithoutSignal(int socket, const void* data, size_t size, int flags);

// The processors the system has (std::thread::hardware_concurrency), at least
// 1; the processors this process may run on are not known portably.
unsigned usableProcessors();

// When the process `pid` started: on macOS from sysctl KERN_PROC_PID
// (kp_proc.p_starttime); nothing elsewhere, nor when there is no such process.
std::optional<SystemTime> processStartTime(int32_t pid);

// A read buffer from malloc; release with releaseBlock.
memory::Block allocateBlock(size_t bytes);
void releaseBlock(memory::Block block);

}  // namespace corvane::portable
