#pragma once
// The constants file of a compiled Core ML program ("weights/weight.bin"): MILBlob storage,
// version 2. A 64-byte storage header (blob count, version), then per blob a 64-byte metadata
// record (sentinel 0xDEADBEEF, data type, size, absolute data offset) followed by its data.
// model.mil refers to a blob by the offset of its metadata record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lark::engines::whisper {

class FileReads;

// MILBlob's data type codes.
enum class BlobDataType : std::uint32_t {
    float16 = 1,
    float32 = 2,
    uint8 = 3,
    int8 = 4,
    bfloat16 = 5,
    int16 = 6,
    uint16 = 7,
    int4 = 8,
    uint1 = 9,
    uint2 = 10,
    uint4 = 11,
    uint3 = 12,
    uint6 = 13,
    int32 = 14,
    uint32 = 15,
    float8e4m3fn = 16,
    float8e5m2 = 17,
};

// "Float16", "UInt4"…; "code N" for a code MILBlob does not define.
std::string blobDataTypeName(std::uint32_t code);
// Bits per element of a type.
int blobDataTypeBits(BlobDataType type);

// One blob: where its metadata and data lie, its type and its bytes.
struct Blob {
    std::uint64_t metadataOffset = 0;
    BlobDataType dataType = BlobDataType::float16;
    std::uint64_t dataOffset = 0;
    std::span<const std::byte> data;
};

class MilBlobStorage {
public:
    static constexpr std::uint32_t sentinel = 0xDEADBEEF;
    static constexpr std::uint32_t version = 2;
    static constexpr std::size_t headerBytes = 64;
    static constexpr std::size_t metadataBytes = 64;

    // Checks the storage header. `file` names the file in every message; the bytes must outlive
    // this object. Throws WhisperModelError.
    MilBlobStorage(std::span<const std::byte> bytes, std::string file);

    std::uint32_t count() const { return count_; }
    const std::string& file() const { return file_; }

    // The blob whose metadata lies at the offset, checked to hold `type` data of exactly
    // `expectedBytes` bytes. Throws WhisperModelError naming the offset and the fault.
    Blob blobAt(std::uint64_t metadataOffset, BlobDataType type, std::uint64_t expectedBytes) const;

    // Every blob in file order, found by walking from the header (metadata, data, padding to 64
    // bytes, next metadata) as the writer lays them out; throws WhisperModelError when the walk
    // does not meet exactly `count()` records. Only diagnostics walk: a model is read through
    // blobAt, wherever its records lie.
    std::vector<Blob> blobs() const;

    // Where the blobs' data is read when they are checked: through `reads` (FileReads.hpp) where
    // given, the bytes staying unmapped; straight from the bytes otherwise. `reads` must outlive
    // this object.
    void readThrough(const FileReads* reads) { reads_ = reads; }
    const FileReads* reads() const { return reads_; }

private:
    Blob metadataAt(std::uint64_t offset) const;

    std::span<const std::byte> bytes_;
    std::string file_;
    std::uint32_t count_ = 0;
    const FileReads* reads_ = nullptr;
};

}  // namespace lark::engines::whisper
