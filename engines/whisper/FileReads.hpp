#pragma once
// Reads of a model file's bytes through pread into memory the caller reuses, for weights that are
// read through once at load (checked, then prepared for oneDNN) and never again: their pages are
// never mapped in one by one (on a virtual machine each fresh 4 KB page of a mapping costs a
// fault of its own) and no copy of the whole file is made (gigabytes of fresh pages to zero).
// The reads go to the file's page cache; the mapping of the same file (MappedFile) keeps giving
// the addresses of the bytes, and at() turns such an address back into a file offset.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace lark::engines::whisper {

class FileReads {
public:
    // `mapping` is the file's bytes as mapped: the addresses reads are named by.
    FileReads(const std::filesystem::path& path, std::span<const std::byte> mapping);
    ~FileReads();
    FileReads(const FileReads&) = delete;
    FileReads& operator=(const FileReads&) = delete;

    // Whether [at, at + bytes) lies inside the mapping.
    bool holds(const std::byte* at, std::size_t bytes) const;
    // Copies the bytes at `at` (inside the mapping, else an EngineError) into out, from the file;
    // an EngineError naming the file when the read fails or comes short.
    void read(const std::byte* at, std::size_t bytes, std::byte* out) const;
    // read() for bytes inside the mapping, a plain copy for bytes anywhere else.
    void copy(const std::byte* at, std::size_t bytes, std::byte* out) const;

private:
    std::filesystem::path path_;
    std::span<const std::byte> mapping_;
    int fd_ = -1;
};

}  // namespace lark::engines::whisper
