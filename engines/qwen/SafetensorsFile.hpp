// SafetensorsFile: a safetensors weights file, mapped read-only, with its header checked.
//
// The layout: a little-endian u64 header length N, N bytes of UTF-8 JSON mapping each tensor's
// name to {"dtype", "shape", "data_offsets": [begin, end)} (offsets into the data buffer that
// follows the header) plus an optional "__metadata__" map of strings, then the data buffer.
// Nothing aligns the data buffer: with an odd N every tensor is unaligned, so the views handed
// out are byte pointers that kernels read with unaligned loads.
//
// Opening checks the whole header: a length inside the file, valid JSON, every entry's dtype
// known, its shape and byte range agreeing, the range inside the file, no two tensors sharing
// bytes. Every fault is an EngineError that names the file and the tensor (memory exhausted by a
// header's claims too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engines/compute/DType.hpp"
#include "engines/compute/MappedFile.hpp"
#include "engines/compute/TensorView.hpp"

namespace lark::engines::qwen {

struct SafetensorsTensor {
    DType dtype = DType::F32;
    std::vector<std::size_t> shape;
    std::uint64_t fileOffset = 0;  // where the data begins in the file
    std::uint64_t byteSize = 0;
    const std::byte* data = nullptr;

    TensorView view() const { return TensorView(data, dtype, shape); }
};

class SafetensorsFile {
public:
    // (residency and pool: MappedFile's)
    explicit SafetensorsFile(const std::filesystem::path& path, Residency residency = Residency::Mapped,
                             ComputePool* pool = nullptr);

    const std::filesystem::path& path() const { return file_.path(); }
    const MappedFile& file() const { return file_; }
    std::uint64_t dataOffset() const { return dataOffset_; }
    const std::map<std::string, SafetensorsTensor, std::less<>>& tensors() const { return tensors_; }
    const std::map<std::string, std::string, std::less<>>& metadata() const { return metadata_; }
    // The named tensor, or nullptr.
    const SafetensorsTensor* find(std::string_view name) const;

    // "U32 [4096, 320]"
    static std::string describe(DType dtype, const std::vector<std::size_t>& shape);

private:
    void readHeader();

    MappedFile file_;
    std::uint64_t dataOffset_ = 0;
    std::map<std::string, SafetensorsTensor, std::less<>> tensors_;
    std::map<std::string, std::string, std::less<>> metadata_;
};

}  // namespace lark::engines::qwen
