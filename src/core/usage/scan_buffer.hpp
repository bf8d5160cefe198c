// The memory a transcript is read through. Internal to TranscriptScanner.
#pragma once

#include <cstddef>
#include <new>

namespace corvane::scan {

// Memory of its own for a block of `bytes` (rounded up to whole pages), which
// goes back to the system as soon as it is released, whatever the allocator
// keeps for other blocks. Nothing when there is no memory.
void* mapPages(size_t bytes);
void unmapPages(void* pages, size_t bytes);

// An allocator that maps every block of 256 KiB or more on its own (see
// mapPages) and takes smaller ones from the heap: for large blocks freed one
// by one while the process goes on, whose memory the heap would keep.
template <typename T>
struct MappedAllocator {
    using value_type = T;
    static constexpr size_t kMappedFrom = size_t{256} << 10;

    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMappedFrom) return static_cast<T*>(::operator new(bytes));
        void* pages = mapPages(bytes);
        if (pages == nullptr) throw std::bad_alloc();
        return static_cast<T*>(pages);
    }
    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMappedFrom)
            ::operator delete(p);
        else
            unmapPages(p, bytes);
    }
    template <typename U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

// Memory for the bytes a file is read through, not initialised. The usual
// buffer (a few read pieces, about 1 MiB) comes from the heap. One for a
// longer line read again whole, or for contents already in memory, from
// 2 MiB on, is mapped on its own, aligned to and rounded up to huge pages
// (advice only: where the system offers them such a line costs a handful of
// page faults rather than one per 4 KiB page), and goes back to the system
// as soon as it is released.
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
