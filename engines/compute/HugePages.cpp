/*
 * Maps and releases anonymous memory whose large blocks start on a 2 MB boundary. mapHugePages and
 * allocateInHugePages both go through mapAlignedToHugePages but round differently, the first by
 * hugePageLength, the second to 4 KB pages. freeInHugePages works out the length again, so it
 * needs the byte count given at allocation; HugePageBuffer keeps its rounded length.
 */
#include "engines/compute/HugePages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace lark::engines {

std::size_t hugePageLength(std::size_t bytes) {
    // 1 MB rounds up to 2 MB, one byte less only to 1 MB; 0 stays 0.
    const std::size_t unit = bytes >= kHugePageBytes / 2 ? kHugePageBytes : 4096;
    return (bytes + unit - 1) / unit * unit;
}

void* mapHugePages(std::size_t bytes) { return mapAlignedToHugePages(hugePageLength(bytes)); }

void* allocateInHugePages(std::size_t bytes) {
    if (bytes < kHugePageBytes) return ::operator new(bytes);
    void* p = mapAlignedToHugePages((bytes + 4095) / 4096 * 4096);
    if (!p) throw std::bad_alloc();
    return p;
}

void freeInHugePages(void* p, std::size_t bytes) noexcept {
    // The same threshold as in allocateInHugePages, or heap memory would reach munmap.
    if (bytes < kHugePageBytes) {
        ::operator delete(p);
        return;
    }
    ::munmap(p, (bytes + 4095) / 4096 * 4096);
}

void* mapAlignedToHugePages(std::size_t length) {
    if (length == 0) return nullptr;
    const bool huge = length >= kHugePageBytes;
    // A 2 MB page more than needed, its unaligned head and the rest of it unmapped again.
    const std::size_t reserved = huge ? length + kHugePageBytes : length;
    void* p = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* begin = static_cast<std::byte*>(p);
    if (huge) {
        const auto at = reinterpret_cast<std::uintptr_t>(begin);
        // An address 4 KB past a boundary moves on by 2044 KB; the outer remainder makes the step
        // 0 for an aligned one.
        auto* aligned = begin + ((kHugePageBytes - at % kHugePageBytes) % kHugePageBytes);
        if (aligned > begin) ::munmap(begin, std::size_t(aligned - begin));
        if (std::byte* end = aligned + length; end < begin + reserved)
            ::munmap(end, std::size_t(begin + reserved - end));
        begin = aligned;
        ::madvise(begin, length / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);  // a hint
    }
    return begin;
}

// data_ is declared before length_, so it is set when the length is chosen.
HugePageBuffer::HugePageBuffer(std::size_t bytes)
    : data_(static_cast<std::byte*>(mapHugePages(bytes))), length_(data_ ? hugePageLength(bytes) : 0) {}

HugePageBuffer::~HugePageBuffer() {
    if (data_) ::munmap(data_, length_);
}

HugePageBuffer::HugePageBuffer(HugePageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

HugePageBuffer& HugePageBuffer::operator=(HugePageBuffer&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, length_);
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

}  // namespace lark::engines
