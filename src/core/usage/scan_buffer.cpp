/*
 * Maps whole blocks of pages and gives read memory a move-only owner. A ReadBuffer keeps the
 * pointer and mapped size from memory::allocateBlock and hands both back together, on destruction
 * or when a move assignment replaces them.
 */
#include "core/usage/scan_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <utility>

#include "core/platform/memory.hpp"

namespace corvane::scan {

void* mapPages(size_t bytes) {
#if defined(__unix__) || defined(__APPLE__)
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, while MappedAllocator tests for null.
    return pages == MAP_FAILED ? nullptr : pages;
#else
    return std::malloc(bytes);
#endif
}

void unmapPages(void* pages, size_t bytes) {
#if defined(__unix__) || defined(__APPLE__)
    ::munmap(pages, bytes);
#else
    (void)bytes;
    std::free(pages);
#endif
}

ReadBuffer::~ReadBuffer() { release(); }

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
    // Without this check, self-assignment would release the block and leave the buffer empty.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void ReadBuffer::release() {
    if (data_ == nullptr) return;
    memory::releaseBlock({data_, mapped_});
    // Once cleared, a second release does nothing.
    data_ = nullptr;
    mapped_ = 0;
}

ReadBuffer ReadBuffer::allocate(size_t bytes) {
    const memory::Block block = memory::allocateBlock(bytes);
    ReadBuffer buffer;
    buffer.data_ = block.data;
    buffer.mapped_ = block.mapped;
    return buffer;
}

}  // namespace corvane::scan
