/*
 * Describes tensor memory by shape and element strides, and does all indexing, slicing and
 * reshaping as arithmetic on them, without reading or copying elements. Constructors lay out
 * row-major strides, which explicit ones may then replace. Slices and reshaped views point into
 * the same memory, so it must outlive them.
 */
#include "engines/compute/TensorView.hpp"

#include "engines/compute/EngineError.hpp"

namespace lark::engines {

TensorView::TensorView(const void* data, DType dtype, std::span<const std::size_t> shape)
    : data_(static_cast<const std::byte*>(data)), dtype_(dtype), rank_(shape.size()) {
    if (rank_ > kMaxRank) throw EngineError("tensor view: rank " + std::to_string(rank_) + " exceeds 8");
    std::size_t stride = 1;
    // Runs from the last dimension, whose stride is 1, so shape [2, 3, 4] gets strides [12, 4, 1].
    for (std::size_t i = rank_; i-- > 0;) {
        shape_[i] = shape[i];
        strides_[i] = stride;
        stride *= shape[i];
    }
}

TensorView::TensorView(const void* data, DType dtype, std::span<const std::size_t> shape,
                       std::span<const std::size_t> strides)
    : TensorView(data, dtype, shape) {
    // The delegated constructor has already bounded the rank, so equal lengths keep the copy below
    // inside the array.
    if (strides.size() != shape.size()) throw EngineError("tensor view: one stride per dimension expected");
    for (std::size_t i = 0; i < rank_; ++i) strides_[i] = strides[i];
}

std::size_t TensorView::elementCount() const {
    // Starting at 1 makes a rank-0 view count as one element.
    std::size_t n = 1;
    for (std::size_t i = 0; i < rank_; ++i) n *= shape_[i];
    return n;
}

bool TensorView::isContiguous() const {
    std::size_t stride = 1;
    for (std::size_t i = rank_; i-- > 0;) {
        // A dimension of size 1 is only indexed at 0, so its stride moves nothing and may differ.
        if (shape_[i] != 1 && strides_[i] != stride) return false;
        stride *= shape_[i];
    }
    return true;
}

const std::byte* TensorView::at(std::initializer_list<std::size_t> index) const {
    if (index.size() != rank_) throw EngineError("tensor view: " + describe() + " indexed with the wrong rank");
    std::size_t offset = 0;
    std::size_t d = 0;
    for (std::size_t i : index) {
        if (i >= shape_[d]) throw EngineError("tensor view: index out of range for " + describe());
        offset += i * strides_[d++];
    }
    // Strides count elements: for contiguous F32 [2, 3], index {1, 2} gives 1 · 3 + 2 = 5, or 20
    // bytes.
    return data_ + offset * dtypeSize(dtype_);
}

TensorView TensorView::operator[](std::size_t i) const {
    if (rank_ == 0 || i >= shape_[0]) throw EngineError("tensor view: index out of range for " + describe());
    TensorView v = *this;
    v.data_ = data_ + i * strides_[0] * dtypeSize(dtype_);
    v.rank_ = rank_ - 1;
    for (std::size_t d = 0; d < v.rank_; ++d) {
        v.shape_[d] = shape_[d + 1];
        v.strides_[d] = strides_[d + 1];
    }
    // Clears the slot left over by the shift, so no stale size or stride remains past the new
    // rank.
    v.shape_[v.rank_] = 0;
    v.strides_[v.rank_] = 0;
    return v;
}

TensorView TensorView::reshaped(std::initializer_list<std::size_t> shape) const {
    if (!isContiguous()) throw EngineError("tensor view: cannot reshape the strided view " + describe());
    TensorView v(data_, dtype_, shape);
    if (v.elementCount() != elementCount())
        throw EngineError("tensor view: cannot reshape " + describe() + " to " + v.describe());
    return v;
}

std::string TensorView::describe() const {
    std::string s(dtypeName(dtype_));
    s += " [";
    for (std::size_t i = 0; i < rank_; ++i) {
        if (i) s += ", ";
        s += std::to_string(shape_[i]);
    }
    return s + "]";
}

}  // namespace lark::engines
