// The memory a transcript is read through. Internal to TranscriptScanner.
#pragma once

#include <cstddef>

namespace corvane::scan {

// Memory for the bytes a file is read through, not initialised. The usual
// buffer (a few read pieces, about 1 MiB) comes from the heap. One grown for
// a longer line, from 2 MiB on, is mapped on its own, aligned to and rounded
// up to huge pages (advice only: where the system offers them a long line
// costs a handful of page faults rather than one per 4 KiB page), and goes
// back to the system as soon as it is released.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ~ReadBuffer();
    ReadBuffer(ReadBuffer&& other) noexcept;
    ReadBuffer& operator=(ReadBuffer&& other) noexcept;

    // At least `bytes` usable bytes; an empty buffer when there is no memory.
    static ReadBuffer allocate(size_t bytes);

    char* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void release();

    char* data_ = nullptr;
    size_t mapped_ = 0;  // bytes mapped at data_; 0 when from the heap
};

}  // namespace corvane::scan
