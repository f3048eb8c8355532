// MappedFile: a model file mapped read-only into memory.
//
// Every access names what it reads and is checked against the file's size first, so a file
// shorter than its header claims is refused with an EngineError naming the file, the item, its
// offset and length and the file size — nothing is ever read past the end. read<T>() reads a
// little-endian scalar at any offset (unaligned-safe); bytes() hands out a checked range, e.g. to
// build a TensorView. The mapping lives as long as the object; views into it must not outlive it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <type_traits>

#include "engines/compute/TensorView.hpp"

namespace lark::engines {

class ComputePool;

// Where the bytes live. Mapped: the file's pages, read on demand. HugePageCopy: copied at open
// into anonymous memory backed by 2 MB pages where the kernel grants them (file mappings never
// get them), for weights that every token streams through, on the threads of the pool given to
// the constructor (the caller's alone without one); the copy is read-only, and if the memory
// cannot be had or the copy fails the file stays mapped.
enum class Residency { Mapped, HugePageCopy };

class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path, Residency residency = Residency::Mapped,
                        ComputePool* pool = nullptr);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether the bytes are the huge-page copy (HugePageCopy granted), not the file's pages.
    bool copied() const { return copied_; }
    std::uint64_t size() const { return size_; }

    // Throws unless [offset, offset + length) lies inside the file.
    void require(std::uint64_t offset, std::uint64_t length, std::string_view what) const;
    std::span<const std::byte> bytes(std::uint64_t offset, std::uint64_t length, std::string_view what) const;

    template <class T>
    T read(std::uint64_t offset, std::string_view what) const {
        static_assert(std::is_trivially_copyable_v<T>);
        static_assert(std::endian::native == std::endian::little, "model files are little-endian");
        require(offset, sizeof(T), what);
        return loadUnaligned<T>(data_ + offset);
    }

    // Asks the kernel to read the whole file ahead (weights that every token touches).
    void adviseWillNeed() const;
    // Copies [offset, offset + out.size()) of the file into `out` with pread from the file this
    // object opened, without touching the mapping's pages; throws EngineError past the end or
    // on a failed read.
    void readInto(std::uint64_t offset, std::span<std::byte> out) const;
    // Lets go of the pages this process has read of a mapped file (once their bytes live
    // elsewhere): they leave its resident memory and stay in the page cache, and a later read
    // maps them again. Nothing for a huge-page copy.
    void releaseResidentPages() const;

private:
    void unmap() noexcept;

    std::filesystem::path path_;
    const std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::size_t mappedLength_ = 0;
    bool copied_ = false;
    int fd_ = -1;  // kept open for readInto
};

}  // namespace lark::engines
