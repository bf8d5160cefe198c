#include "core/usage/scan_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace corvane::scan {

namespace {

// Buffers from this size on are mapped on their own, aligned to and rounded
// up to huge pages.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void* mapPages(size_t bytes) {
#if defined(__unix__) || defined(__APPLE__)
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void ReadBuffer::release() {
    if (data_ == nullptr) return;
#if defined(__linux__)
    if (mapped_ > 0)
        ::munmap(data_, mapped_);
    else
        std::free(data_);
#else
    std::free(data_);
#endif
    data_ = nullptr;
    mapped_ = 0;
}

ReadBuffer ReadBuffer::allocate(size_t bytes) {
    ReadBuffer buffer;
#if defined(__linux__)
    if (bytes >= kHugePage) {
        const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        // Mapped one huge page larger, then trimmed to an aligned range.
        void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return buffer;
        const auto start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        const uintptr_t end = start + length + kHugePage;
        if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
        ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice only
        buffer.data_ = reinterpret_cast<char*>(aligned);
        buffer.mapped_ = length;
        return buffer;
    }
#endif
    buffer.data_ = static_cast<char*>(std::malloc(bytes));
    return buffer;
}

}  // namespace corvane::scan
