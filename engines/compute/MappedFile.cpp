/*
 * Opens a regular file and serves its bytes from one read-only region, either a mapping of the
 * file or a copy in anonymous huge-page memory. The constructor tries the copy if asked and falls
 * back to the mapping when that fails. Range checks use the size recorded at open. The descriptor
 * stays open beside the region because readInto goes to the file itself, and unmap() gives up
 * both.
 */
#include "engines/compute/MappedFile.hpp"

#include "engines/compute/ComputePool.hpp"
#include "engines/compute/EngineError.hpp"
#include "engines/compute/HugePages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace lark::engines {
namespace {

// Reads errno, so it must run before any other call that could change it.
std::string systemError(const std::filesystem::path& path, const char* action) {
    return path.string() + ": cannot " + action + ": " + std::strerror(errno);
}

// How a read of a whole range ended.
enum class ReadEnd { Done, EndOfFile, Failed };

// pread until [offset, offset + length) of fd is in out (through interruptions and short reads);
// Failed leaves errno as the read set it.
ReadEnd readFully(int fd, std::byte* out, std::size_t length, std::uint64_t offset) {
    // Each round resumes where the last stopped: if 6 of 10 bytes arrive, the next read asks for 4
    // at offset + 6. A zero length is done without a read.
    for (std::size_t at = 0; at < length;) {
        const ssize_t got = ::pread(fd, out + at, length - at, off_t(offset + at));
        if (got > 0)
            at += std::size_t(got);
        else if (got == 0)
            return ReadEnd::EndOfFile;
        else if (errno != EINTR)
            return ReadEnd::Failed;
    }
    return ReadEnd::Done;
}

// Reads the file into anonymous memory laid out for huge pages, a slice per thread of the pool
// (faulting in and zeroing the pages costs as much as the read; without a pool, on the calling
// thread); null if the memory cannot be had or a read fails, and the caller maps the file instead.
// The memory is released on every way out.
void* hugePageCopy(int fd, std::size_t size, ComputePool* pool, std::size_t& length) {
    constexpr std::size_t hugePage = kHugePageBytes;
    length = hugePageLength(size);
    void* copy = mapHugePages(size);
    if (!copy) return nullptr;
    const std::size_t pages = (length + hugePage - 1) / hugePage;
    const std::size_t threads = std::clamp<std::size_t>(pool ? pool->threads() : 1, 1, pages);
    // Rounded up to whole huge pages, so slice borders fall on multiples of the page size: 5 pages
    // on 4 threads give slices of 2 pages, hence 3 slices rather than 4.
    const std::size_t slice = (pages + threads - 1) / threads * hugePage;
    std::atomic<bool> failed = false;
    auto read = [&](std::size_t begin, std::size_t end) {
        // Once one slice has failed the remaining ones are skipped. pread carries its own offset,
        // so threads can share the descriptor.
        if (!failed && readFully(fd, static_cast<std::byte*>(copy) + begin, end - begin, begin) != ReadEnd::Done)
            failed = true;
    };
    const std::size_t slices = (size + slice - 1) / slice;
    try {
        auto each = [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) read(k * slice, std::min(size, (k + 1) * slice));
        };
        if (pool)
            pool->parallelFor(slices, 1, each);
        else
            each(0, slices);
    } catch (...) {
        // An exception counts as a failed copy, so the memory is still released below and the
        // caller can map the file.
        failed = true;
    }
    // Write access is dropped only now, since the reads had to fill the memory.
    if (failed || ::mprotect(copy, length, PROT_READ) != 0) {
        ::munmap(copy, length);
        return nullptr;
    }
    return copy;
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path, Residency residency, ComputePool* pool) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EngineError(systemError(path, "open"));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The message is built before close(), which may overwrite errno.
        const std::string message = systemError(path, "read the size");
        ::close(fd);
        throw EngineError(message);
    }
    // A directory also opens read-only, so the type has to be checked here.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw EngineError(path.string() + ": not a regular file");
    }
    size_ = std::uint64_t(st.st_size);
    if (size_ > 0 && residency == Residency::HugePageCopy) {
        if (void* copy = hugePageCopy(fd, std::size_t(size_), pool, mappedLength_)) {
            data_ = static_cast<const std::byte*>(copy);
            copied_ = true;
        }
    }
    // mmap refuses a zero length, so an empty file keeps a null data_ and is still a valid object.
    if (size_ > 0 && !data_) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const std::string message = systemError(path, "map");
            ::close(fd);
            throw EngineError(message);
        }
        data_ = static_cast<const std::byte*>(p);
        mappedLength_ = std::size_t(size_);
    }
    // Set last: the destructor does not run when a constructor throws, so each error exit above
    // closes the descriptor itself.
    fd_ = fd;
}

MappedFile::~MappedFile() { unmap(); }

// The source is left with no region, size 0 and descriptor -1, so its destructor releases nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : path_(std::move(other.path_)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)), mappedLength_(std::exchange(other.mappedLength_, 0)),
      copied_(std::exchange(other.copied_, false)), fd_(std::exchange(other.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test a self-move would unmap the region it is about to keep.
    if (this != &other) {
        unmap();
        path_ = std::move(other.path_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mappedLength_ = std::exchange(other.mappedLength_, 0);
        copied_ = std::exchange(other.copied_, false);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void MappedFile::unmap() noexcept {
    // Uses mappedLength_ because a copy's region can be longer than the file.
    if (data_) ::munmap(const_cast<std::byte*>(data_), mappedLength_);
    data_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void MappedFile::require(std::uint64_t offset, std::uint64_t length, std::string_view what) const {
    // Subtracting avoids a wrapping sum: with size 100, offset 90 and length 2^64 - 50, offset +
    // length would wrap to 40 and pass.
    if (offset > size_ || length > size_ - offset)
        throw EngineError(path_.string() + ": " + std::string(what) + " (" + std::to_string(length) +
                          " bytes at offset " + std::to_string(offset) + ") runs past the end of the file (" +
                          std::to_string(size_) + " bytes); the file is truncated or damaged");
}

std::span<const std::byte> MappedFile::bytes(std::uint64_t offset, std::uint64_t length,
                                             std::string_view what) const {
    require(offset, length, what);
    // An offset equal to the size is allowed with length 0, and data_ may be null then.
    if (length == 0) return {};
    return {data_ + offset, std::size_t(length)};
}

void MappedFile::readInto(std::uint64_t offset, std::span<std::byte> out) const {
    require(offset, out.size(), "a read");
    switch (readFully(fd_, out.data(), out.size(), offset)) {
        case ReadEnd::Done: return;
        // The range was inside the size recorded at open, so an early end means the file has
        // shrunk since.
        case ReadEnd::EndOfFile: throw EngineError(path_.string() + ": the file became shorter while it was read");
        case ReadEnd::Failed: throw EngineError(systemError(path_, "read"));
    }
}

void MappedFile::releaseResidentPages() const {
    // The copy is excluded because MADV_DONTNEED discards private anonymous pages: later reads
    // would return zeros, whereas file pages are simply read again.
    if (data_ && !copied_) ::madvise(const_cast<std::byte*>(data_), size_, MADV_DONTNEED);
}

void MappedFile::adviseWillNeed() const {
    if (data_) ::madvise(const_cast<std::byte*>(data_), size_, MADV_WILLNEED);
}

}  // namespace lark::engines
