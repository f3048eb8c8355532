// Anonymous memory laid out for 2 MB pages.
//
// A fresh 4 KB page costs a fault of its own, and on a virtual machine a fault costs far more than
// zeroing the page: weights written once at load want 2 MB pages. The kernel backs only the
// 2 MB-aligned stretches of an advised mapping with them, so a mapping that starts or ends inside
// a 2 MB stretch faults its head and tail a 4 KB page at a time; these mappings start on a 2 MB
// boundary, and one of 1 MB or more is rounded up to whole 2 MB pages (less than 2 MB more memory,
// against hundreds of faults).
#pragma once

#include <cstddef>
#include <vector>

namespace lark::engines {

inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// The length a mapping of `bytes` takes: whole 2 MB pages from 1 MB on, whole 4 KB pages below.
std::size_t hugePageLength(std::size_t bytes);

// A read-write mapping of hugePageLength(bytes) zeroed bytes advised for huge pages, starting on a
// 2 MB boundary when it is 1 MB or more; null if the memory cannot be had. Unmapped with
// munmap(p, hugePageLength(bytes)).
void* mapHugePages(std::size_t bytes);

// A read-write mapping of `length` zeroed bytes (a whole number of 4 KB pages) that starts on a
// 2 MB boundary when it spans a 2 MB page or more; the whole 2 MB pages in it are advised for huge
// pages, a shorter tail stays in 4 KB ones (memory that is used is all that is resident). Null if
// the memory cannot be had or `length` is 0. Unmapped with munmap(p, length).
void* mapAlignedToHugePages(std::size_t length);

// Memory for large working buffers that kernels walk across many rows of (in 4 KB pages a row
// can cost a page walk): from 2 MB on a mapping of its own that starts on a 2 MB boundary, its
// whole 2 MB pages advised for huge pages and its tail in small ones (resident memory is what
// the buffer uses, never a huge page more); smaller blocks from the heap. Throws std::bad_alloc.
void* allocateInHugePages(std::size_t bytes);
void freeInHugePages(void* p, std::size_t bytes) noexcept;

template <class T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocateInHugePages(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { freeInHugePages(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

// Owns one mapHugePages(bytes) mapping (move-only); empty when bytes is 0 or the memory cannot be
// had, which its owner reports in its own words.
class HugePageBuffer {
public:
    HugePageBuffer() = default;
    explicit HugePageBuffer(std::size_t bytes);
    ~HugePageBuffer();
    HugePageBuffer(HugePageBuffer&& other) noexcept;
    HugePageBuffer& operator=(HugePageBuffer&& other) noexcept;
    HugePageBuffer(const HugePageBuffer&) = delete;
    HugePageBuffer& operator=(const HugePageBuffer&) = delete;

    std::byte* data() const { return data_; }

private:
    std::byte* data_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace lark::engines
