/*
 * Opens a safetensors file and turns its JSON header into a table of tensors that point into the
 * mapping. The constructor maps the file first, then readHeader() checks the length prefix, the
 * JSON and each tensor's entry, and finally that no two tensors overlap. Any fault throws an error
 * that starts with the file's path, so a constructed object has a fully checked table. The tensor
 * contents are not examined here, only their placement.
 */
#include "engines/qwen/SafetensorsFile.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engines/compute/EngineError.hpp"

namespace lark::engines::qwen {

namespace {

// Headers larger than this are refused before they are parsed (the format's own limit).
constexpr std::uint64_t maxHeaderLength = 100'000'000;

// Compares the header's text with dtypeName() of the listed types, so a type added to DType is
// refused in files until it is listed here too. An unknown name gives nullopt, which the caller
// reports.
std::optional<DType> dtypeNamed(std::string_view name) {
    for (DType t : {DType::F32, DType::F16, DType::BF16, DType::U8, DType::I8, DType::U16,
                    DType::I16, DType::U32, DType::I32, DType::U64, DType::I64}) {
        if (dtypeName(t) == name) return t;
    }
    return std::nullopt;
}

}  // namespace

// Gives texts such as "BF16 [2560]" or "U32 [2560, 320]"; the messages about mismatched tensors in
// the weight binding use it as well.
std::string SafetensorsFile::describe(DType dtype, const std::vector<std::size_t>& shape) {
    return fmt::format("{} [{}]", dtypeName(dtype), fmt::join(shape, ", "));
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path, Residency residency, ComputePool* pool)
    : file_(path, residency, pool) {
    readingFile(path.string(), [&] { readHeader(); });
}

void SafetensorsFile::readHeader() {
    const std::string fileName = file_.path().string();
    auto fail = [&](const std::string& fault) -> EngineError {
        return EngineError(fmt::format("{}: {}", fileName, fault));
    };

    // Comes before any use of size() - 8, which is unsigned and would wrap to a huge number for a
    // shorter file.
    if (file_.size() < 8) {
        throw fail(fmt::format("the file is truncated: {} bytes, too short for the header length",
                               file_.size()));
    }
    const auto headerLength = file_.read<std::uint64_t>(0, "the header length");
    // Compared by subtraction because 8 + headerLength could overflow for a corrupt length. A
    // header that ends exactly at the end of the file passes, leaving no data bytes.
    if (headerLength > file_.size() - 8) {
        throw fail(fmt::format("the header length {} runs past the end of the file ({} bytes)",
                               headerLength, file_.size()));
    }
    // Two bytes are the shortest JSON object, {}.
    if (headerLength < 2 || headerLength > maxHeaderLength) {
        throw fail(fmt::format("the header length {} is not plausible", headerLength));
    }
    // The header's data_offsets count from here. With a header of 1000 bytes the data starts at
    // 1008, and a tensor at [0, 80) occupies file bytes 1008 to 1087.
    dataOffset_ = 8 + headerLength;
    const std::uint64_t dataSize = file_.size() - dataOffset_;
    const auto headerBytes = file_.bytes(8, headerLength, "the header");

    nlohmann::json header;
    // Parser exceptions are turned into an EngineError that names the file.
    try {
        header = nlohmann::json::parse(reinterpret_cast<const char*>(headerBytes.data()),
                                       reinterpret_cast<const char*>(headerBytes.data()) +
                                           headerBytes.size());
    } catch (const nlohmann::json::exception& e) {
        throw fail(fmt::format("the header is not valid JSON ({})", e.what()));
    }
    if (!header.is_object()) throw fail("the header is not a JSON object");

    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__") {
            if (!entry.is_object()) throw fail("__metadata__ is not an object");
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_string()) {
                    throw fail(fmt::format("__metadata__ entry '{}' is not a string", key));
                }
                metadata_.emplace(key, value.get<std::string>());
            }
            continue;
        }
        auto tensorFault = [&](const std::string& fault) {
            return fail(fmt::format("tensor '{}': {}", name, fault));
        };
        if (!entry.is_object()) throw tensorFault("its entry is not an object");
        const auto dtypeField = entry.find("dtype");
        const auto shapeField = entry.find("shape");
        const auto offsetsField = entry.find("data_offsets");
        if (dtypeField == entry.end() || !dtypeField->is_string()) {
            throw tensorFault("no dtype");
        }
        if (shapeField == entry.end() || !shapeField->is_array()) throw tensorFault("no shape");
        // Testing for unsigned numbers refuses negative and fractional offsets, so the conversions
        // to uint64 further down are exact.
        if (offsetsField == entry.end() || !offsetsField->is_array() ||
            offsetsField->size() != 2 || !(*offsetsField)[0].is_number_unsigned() ||
            !(*offsetsField)[1].is_number_unsigned()) {
            throw tensorFault("no data_offsets [begin, end]");
        }
        const auto dtypeText = dtypeField->get<std::string>();
        const auto dtype = dtypeNamed(dtypeText);
        if (!dtype) throw tensorFault(fmt::format("unsupported dtype {}", dtypeText));

        SafetensorsTensor tensor;
        tensor.dtype = *dtype;
        // Starting at 1 makes an empty shape a scalar of one element.
        std::uint64_t elements = 1;
        for (const auto& dim : *shapeField) {
            if (!dim.is_number_unsigned()) throw tensorFault("its shape holds a non-count");
            const auto size = dim.get<std::uint64_t>();
            // Dividing by 8, the widest element size, also keeps the later multiplication by
            // dtypeSize() within 64 bits. For 2^40 elements and a dimension of 2^21 the limit is
            // 2^40 - 1, so it throws: 2^61 elements of 8 bytes would be 2^64. A zero dimension
            // skips the division and makes the count 0.
            if (size != 0 && elements > std::numeric_limits<std::uint64_t>::max() / 8 / size) {
                throw tensorFault("its shape is too large");
            }
            elements *= size;
            tensor.shape.push_back(static_cast<std::size_t>(size));
        }
        const auto begin = (*offsetsField)[0].get<std::uint64_t>();
        const auto end = (*offsetsField)[1].get<std::uint64_t>();
        // Needed before end - begin, which would wrap if the offsets were reversed.
        if (begin > end) throw tensorFault(fmt::format("data_offsets [{}, {}) run backwards", begin, end));
        const std::uint64_t expected = elements * dtypeSize(*dtype);
        // The range must match exactly: F32 [2, 3] needs 24 bytes, and neither 20 nor 28 will do.
        if (end - begin != expected) {
            throw tensorFault(fmt::format("{} needs {} bytes, data_offsets [{}, {}) hold {}",
                                          describe(tensor.dtype, tensor.shape), expected, begin,
                                          end, end - begin));
        }
        // With begin <= end known, this bounds both offsets, so adding dataOffset_ below stays
        // inside the file.
        if (end > dataSize) {
            throw tensorFault(fmt::format(
                "data_offsets [{}, {}) run past the end of the file ({} data bytes): the file is "
                "truncated",
                begin, end, dataSize));
        }
        tensor.fileOffset = dataOffset_ + begin;
        tensor.byteSize = expected;
        // The pointer leads into the mapping and is valid only while file_ keeps it.
        tensor.data = file_.bytes(tensor.fileOffset, expected, name).data();
        tensors_.emplace(name, std::move(tensor));
    }

    // No two tensors may share bytes.
    std::vector<std::pair<std::uint64_t, const std::string*>> starts;
    for (const auto& [name, tensor] : tensors_) {
        // Empty tensors occupy no bytes and may start where another does, so they are left out.
        if (tensor.byteSize > 0) starts.emplace_back(tensor.fileOffset, &name);
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i) {
        const auto& previous = tensors_.find(*starts[i - 1].second)->second;
        // After sorting by offset, comparing neighbours is enough: if any two tensors overlap,
        // some adjacent pair does. A tensor at offset 0 with 100 bytes allows the next to start at
        // 100, but not at 96. Gaps are accepted.
        if (previous.fileOffset + previous.byteSize > starts[i].first) {
            throw fail(fmt::format("tensors '{}' and '{}' overlap", *starts[i - 1].second,
                                   *starts[i].second));
        }
    }
}

// Returns null for an unknown name; the pointer refers to this object's own table and must not
// outlive it.
const SafetensorsTensor* SafetensorsFile::find(std::string_view name) const {
    const auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

}  // namespace lark::engines::qwen
