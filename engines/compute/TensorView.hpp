// TensorView: a non-owning view of a tensor in memory (usually inside a MappedFile).
//
// Holds a byte pointer, the element type, up to 8 dimensions and their strides in elements
// (row-major by default). The data may be unaligned: read elements through loadUnaligned<T>()
// or hand rows to the kernels, which never assume alignment. Constructors check that shapes and
// strides are sane; they never check the memory itself — the loader that made the pointer did.
#pragma once

#include "engines/compute/DType.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>

namespace lark::engines {

// Reads a T from a possibly unaligned address (a memcpy the compiler turns into one load).
template <class T>
inline T loadUnaligned(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

class TensorView {
public:
    static constexpr std::size_t kMaxRank = 8;

    TensorView() = default;
    // Contiguous, row-major.
    TensorView(const void* data, DType dtype, std::span<const std::size_t> shape);
    TensorView(const void* data, DType dtype, std::initializer_list<std::size_t> shape)
        : TensorView(data, dtype, std::span<const std::size_t>(shape.begin(), shape.size())) {}
    // Explicit strides in elements, one per dimension.
    TensorView(const void* data, DType dtype, std::span<const std::size_t> shape,
               std::span<const std::size_t> strides);

    const std::byte* data() const { return data_; }
    DType dtype() const { return dtype_; }
    std::size_t rank() const { return rank_; }
    std::size_t dim(std::size_t i) const { return shape_.at(i); }
    std::size_t stride(std::size_t i) const { return strides_.at(i); }
    std::span<const std::size_t> shape() const { return {shape_.data(), rank_}; }
    std::size_t elementCount() const;
    bool isContiguous() const;
    // Bytes a contiguous view covers (elementCount × element size).
    std::size_t byteSize() const { return elementCount() * dtypeSize(dtype_); }

    // Address of the element at the given indices (bounds-checked).
    const std::byte* at(std::initializer_list<std::size_t> index) const;
    // The view of index i along dimension 0 (rank − 1 dimensions).
    TensorView operator[](std::size_t i) const;
    // Same data, another shape; the view must be contiguous and the count must match.
    TensorView reshaped(std::initializer_list<std::size_t> shape) const;

    // "F16 [1280, 128, 1, 3]"
    std::string describe() const;

private:
    const std::byte* data_ = nullptr;
    DType dtype_ = DType::F32;
    std::size_t rank_ = 0;
    std::array<std::size_t, kMaxRank> shape_{};
    std::array<std::size_t, kMaxRank> strides_{};
};

}  // namespace lark::engines
