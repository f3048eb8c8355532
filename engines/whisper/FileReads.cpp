/*
 * Serves bytes of a mapped file by address but fetches them with pread, so the mapping supplies
 * only addresses and a length. copy() lets holds() choose between read() and a memcpy, while
 * read() repeats the check itself and throws. The const reads share one descriptor, and pread uses
 * no shared file position, so they do not disturb one another.
 */
#include "engines/whisper/FileReads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engines/compute/EngineError.hpp"

namespace lark::engines::whisper {

FileReads::FileReads(const std::filesystem::path& path, std::span<const std::byte> mapping)
    : path_(path), mapping_(mapping), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw EngineError(path.string() + ": cannot open: " + std::strerror(errno));
}

FileReads::~FileReads() { ::close(fd_); }

bool FileReads::holds(const std::byte* at, std::size_t bytes) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping_.data()), p = reinterpret_cast<std::uintptr_t>(at);
    // Subtracting before comparing keeps a huge `bytes` from wrapping: in a 100-byte mapping, 40
    // bytes at offset 60 pass and 41 fail.
    return p >= begin && p - begin <= mapping_.size() && bytes <= mapping_.size() - (p - begin);
}

void FileReads::read(const std::byte* at, std::size_t bytes, std::byte* out) const {
    if (!holds(at, bytes)) throw EngineError(path_.string() + ": a read outside the file's " +
                                             std::to_string(mapping_.size()) + " bytes");
    auto offset = static_cast<off_t>(at - mapping_.data());
    // pread may return less than was asked, so the loop carries on from where it stopped.
    while (bytes > 0) {
        const ssize_t got = ::pread(fd_, out, bytes, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0)
            throw EngineError(path_.string() + ": cannot read " + std::to_string(bytes) + " bytes at offset " +
                              std::to_string(offset) + (got == 0 ? ": the file is shorter than it was" : ": ") +
                              (got == 0 ? "" : std::strerror(errno)));
        out += got, offset += got, bytes -= std::size_t(got);
    }
}

void FileReads::copy(const std::byte* at, std::size_t bytes, std::byte* out) const {
    if (holds(at, bytes))
        read(at, bytes, out);
    else
        std::memcpy(out, at, bytes);
}

}  // namespace lark::engines::whisper
