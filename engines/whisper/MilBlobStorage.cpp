/*
 * Reads typed blobs out of a weights file held in memory, handing out views of the bytes and not
 * copies. The constructor checks the header; after that metadataAt() is the one place that decodes
 * a record, and it checks bounds, sentinel, type code and data range before making a view.
 * blobAt() adds the caller's expectations of type and size on top, while blobs() chains
 * metadataAt() calls from the header onwards.
 */
#include "engines/whisper/MilBlobStorage.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>

#include "engines/whisper/WhisperModelError.hpp"

namespace lark::engines::whisper {

namespace {

// Does no bounds check of its own: callers first make sure that `at + sizeof(T)` lies within the
// bytes.
template <class T>
T readLittleEndian(std::span<const std::byte> bytes, std::uint64_t at) {
    T value;
    // memcpy also works where `at` is not a multiple of T's alignment, which a pointer cast would
    // not allow.
    std::memcpy(&value, bytes.data() + at, sizeof value);  // the file and this CPU are little-endian
    return value;
}

std::string hex(std::uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "0x";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const auto digit = (value >> shift) & 0xF;
        // Leading zeros are skipped, but the last digit is written even when it is zero: 0x2A
        // gives "0x2a" and 0 gives "0x0".
        if (digit != 0 || started || shift == 0) {
            text += digits[digit];
            started = true;
        }
    }
    return text;
}

// 64 stays 64 and 65 becomes 128.
constexpr std::uint64_t roundUp64(std::uint64_t n) { return (n + 63) / 64 * 64; }

struct TypeRow {
    const char* name;
    int bits;
};
// Indexed by the type code, so the rows must keep the order of BlobDataType. Row 0 fills the place
// of the undefined code 0; its null name must not reach a std::string, which is why knownType()
// starts at 1.
constexpr std::array<TypeRow, 18> typeRows{{{nullptr, 0},
                                            {"Float16", 16},
                                            {"Float32", 32},
                                            {"UInt8", 8},
                                            {"Int8", 8},
                                            {"BFloat16", 16},
                                            {"Int16", 16},
                                            {"UInt16", 16},
                                            {"Int4", 4},
                                            {"UInt1", 1},
                                            {"UInt2", 2},
                                            {"UInt4", 4},
                                            {"UInt3", 3},
                                            {"UInt6", 6},
                                            {"Int32", 32},
                                            {"UInt32", 32},
                                            {"Float8E4M3FN", 8},
                                            {"Float8E5M2", 8}}};

bool knownType(std::uint32_t code) { return code >= 1 && code < typeRows.size(); }

}  // namespace

std::string blobDataTypeName(std::uint32_t code) {
    if (knownType(code)) return typeRows[code].name;
    return "code " + std::to_string(code);
}

int blobDataTypeBits(BlobDataType type) {
    const auto code = static_cast<std::uint32_t>(type);
    return knownType(code) ? typeRows[code].bits : 0;
}

MilBlobStorage::MilBlobStorage(std::span<const std::byte> bytes, std::string file)
    : bytes_(bytes), file_(std::move(file)) {
    // Must come before the two reads below, which rely on the header being there.
    if (bytes_.size() < headerBytes) {
        throw WhisperModelError(file_ + ": " + std::to_string(bytes_.size()) +
                                " bytes, shorter than the 64-byte storage header");
    }
    count_ = readLittleEndian<std::uint32_t>(bytes_, 0);
    const auto storedVersion = readLittleEndian<std::uint32_t>(bytes_, 4);
    if (storedVersion != version) {
        throw WhisperModelError(file_ + ": storage version " + std::to_string(storedVersion) +
                                ", expected version 2");
    }
}

Blob MilBlobStorage::metadataAt(std::uint64_t offset) const {
    const auto at = std::to_string(offset);
    // The order matters: once offset is known not to exceed the size, the subtraction cannot wrap,
    // whereas offset + 64 could for an offset near the top of the 64-bit range.
    if (offset < headerBytes || offset > bytes_.size() || bytes_.size() - offset < metadataBytes) {
        throw WhisperModelError(file_ + ": no blob metadata at offset " + at + " (the file has " +
                                std::to_string(bytes_.size()) + " bytes)");
    }
    const auto mark = readLittleEndian<std::uint32_t>(bytes_, offset);
    if (mark != sentinel) {
        throw WhisperModelError(file_ + ": no blob metadata at offset " + at + " (sentinel " +
                                hex(mark) + " instead of 0xdeadbeef)");
    }
    const auto code = readLittleEndian<std::uint32_t>(bytes_, offset + 4);
    if (!knownType(code)) {
        throw WhisperModelError(file_ + ": blob at offset " + at + " has unknown data type " +
                                std::to_string(code));
    }
    const auto size = readLittleEndian<std::uint64_t>(bytes_, offset + 8);
    const auto dataOffset = readLittleEndian<std::uint64_t>(bytes_, offset + 16);
    // Again compared by subtraction, as both numbers come from the file and their sum could wrap.
    // From here on dataOffset + size is at most the file's size, which the overlap test below and
    // the walk in blobs() depend on.
    if (dataOffset > bytes_.size() || bytes_.size() - dataOffset < size) {
        throw WhisperModelError(file_ + ": blob at offset " + at + ": its " +
                                std::to_string(size) + " bytes of data at offset " +
                                std::to_string(dataOffset) + " lie outside the file (" +
                                std::to_string(bytes_.size()) + " bytes)");
    }
    // The writer puts the data right after its record; elsewhere is accepted, but never over the
    // storage header or the record itself.
    const bool overRecord = size > 0 && dataOffset < offset + metadataBytes && offset < dataOffset + size;
    if (dataOffset < headerBytes || overRecord) {
        throw WhisperModelError(file_ + ": blob at offset " + at + ": its " + std::to_string(size) +
                                " bytes of data at offset " + std::to_string(dataOffset) +
                                " overlap the storage header or its own record");
    }
    Blob blob;
    blob.metadataOffset = offset;
    blob.dataType = static_cast<BlobDataType>(code);
    blob.dataOffset = dataOffset;
    // A view into the file's bytes, valid only as long as they are.
    blob.data = bytes_.subspan(dataOffset, size);
    return blob;
}

Blob MilBlobStorage::blobAt(std::uint64_t metadataOffset, BlobDataType type,
                            std::uint64_t expectedBytes) const {
    const auto blob = metadataAt(metadataOffset);
    const auto at = std::to_string(metadataOffset);
    if (blob.dataType != type) {
        throw WhisperModelError(file_ + ": blob at offset " + at + " holds " +
                                blobDataTypeName(static_cast<std::uint32_t>(blob.dataType)) +
                                " data, the program declares " +
                                blobDataTypeName(static_cast<std::uint32_t>(type)));
    }
    if (blob.data.size() != expectedBytes) {
        throw WhisperModelError(file_ + ": blob at offset " + at + " holds " +
                                std::to_string(blob.data.size()) + " bytes, its declared shape needs " +
                                std::to_string(expectedBytes));
    }
    // Types narrower than a byte divide to 0 and count as one byte, so any offset suits them;
    // Float32 gives 4.
    const auto elementBytes = static_cast<std::uint64_t>(std::max(1, blobDataTypeBits(type) / 8));
    // The alignment is that of the offset in the file; in memory it carries over only when the
    // file's bytes start at an aligned address.
    if (blob.dataOffset % elementBytes != 0) {
        throw WhisperModelError(file_ + ": blob at offset " + at + " has its data at offset " +
                                std::to_string(blob.dataOffset) + ", not aligned to its " +
                                std::to_string(elementBytes) + "-byte elements");
    }
    return blob;
}

std::vector<Blob> MilBlobStorage::blobs() const {
    std::vector<Blob> found;
    // The first record is expected right after the storage header.
    std::uint64_t next = headerBytes;
    for (std::uint32_t i = 0; i < count_; ++i) {
        if (next >= bytes_.size()) {
            throw WhisperModelError(file_ + ": the header counts " + std::to_string(count_) +
                                    " blobs, the file ends after " + std::to_string(i));
        }
        found.push_back(metadataAt(next));
        const auto& blob = found.back();
        // The next record starts at the 64-byte boundary at or after the data's end: 100 bytes at
        // 128 end at 228, so it is looked for at 256.
        next = roundUp64(blob.dataOffset + blob.data.size());
    }
    return found;
}

}  // namespace lark::engines::whisper
