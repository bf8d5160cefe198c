// Child processes: a thin posix_spawn wrapper. Programs are named by absolute
// path and started without a shell; the child gets default signal handling
// and an empty signal mask whatever this process has installed. Tests replace
// the programs (through the paths their callers are given), not this layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"

namespace corvane::process {

// How a child ended: its exit status, or 128 + the signal that killed it.
struct Outcome {
    int status = 0;
    std::string output;  // what was captured, as raw bytes
};

enum class Capture {
    standardOutput,          // standard error goes where ours goes
    standardOutputAndError,  // both into one stream, in the order written
};

// Runs `program` with `arguments` (after argument 0, which is `program`), reads the
// captured stream to its end and waits for the exit. Standard input is
// /dev/null. Nothing when the program cannot be started; `startError` then
// holds the errno.
std::optional<Outcome> runCapturing(const std::string& program, const std::vector<std::string>& arguments,
                                    Capture capture, int* startError = nullptr);

// Runs `program` with this process's standard input, output and error (the
// terminal, when there is one) and waits for the exit. Nothing when it cannot
// be started; `startError` then holds the errno.
std::optional<int> runInheriting(const std::string& program, const std::vector<std::string>& arguments,
                                 int* startError = nullptr);

// The running executable's absolute path as the system records it (Linux:
// /proc/self/exe); empty where it keeps no such record, and the caller knows
// the path another way (argv[0], the application framework).
std::string ownExecutablePath();

// True when `path` names a regular file this process may execute.
bool isExecutableFile(const std::string& path);

// When the process `pid` started, on the wall clock (Linux: /proc/<pid>/stat
// and the boot time in /proc/stat, to the second or better; macOS: the
// kernel's process table). Nothing when there is no such process or the
// system keeps no record this layer can read.
std::optional<SystemTime> startTime(int32_t pid);

// The processors this process may run on (its affinity on Linux, which a
// container's or taskset's CPU list narrows; all of them elsewhere); at
// least 1.
unsigned usableProcessors();

}  // namespace corvane::process
