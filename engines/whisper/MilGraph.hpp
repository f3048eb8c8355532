#pragma once
// The data flow of a MIL function: who produces and who consumes each variable, and the walks
// the structural role mapping needs (through shape-only operations, forward to the first matrix
// product, to a softmax). Knows nothing of Whisper.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engines/whisper/MilProgram.hpp"

namespace lark::engines::whisper {

class MilGraph {
public:
    explicit MilGraph(const MilFunction& function);

    const MilFunction& function() const { return function_; }
    const std::vector<MilOperation>& operations() const { return function_.operations; }

    // The index of the operation that produces the variable; none for a function input or an
    // unknown name.
    std::optional<std::size_t> producer(const std::string& variable) const;
    const std::vector<std::size_t>& consumers(const std::string& variable) const;
    bool isInput(const std::string& variable) const;

    // Every variable an operation reads, in argument order.
    static std::vector<std::string> operandsOf(const MilOperation& op);

    // Walks back from the variable through shape-only operations (reshape, transpose, squeeze,
    // expand_dims, cast, identity) and returns where it stops.
    std::string throughShapes(const std::string& variable) const;

    // The constant behind the variable (through shape-only operations), if it is one: a const,
    // a constexpr_* expression, or an add of two of those.
    const MilOperation* constant(const std::string& variable) const;
    // The numbers of an inline or const argument (strides, pads, scalars); empty when the
    // argument is missing or not a constant.
    std::vector<double> numbers(const MilOperation& op, std::string_view argument) const;
    std::vector<std::string> strings(const MilOperation& op, std::string_view argument) const;

    // The matrix products (matmul, einsum) first reached forward from the variable through
    // shape, slicing, concatenation and element-wise operations.
    std::set<std::size_t> firstProducts(const std::string& variable) const;
    // The matrix products reached backward from the variable the same way.
    std::set<std::size_t> productsBefore(const std::string& variable) const;
    // Whether a softmax is reached forward from the variable before any matrix product.
    bool reachesSoftmax(const std::string& variable) const;
    // Whether one operand of the operation comes (through shape-only operations) from a softmax.
    bool fedBySoftmax(const MilOperation& op) const;

    // The product of the scalar constants that `mul` multiplies by (and `real_div` divides by)
    // on the way forward from the variable to the next matrix product or softmax; 1 when there
    // are none.
    double scaleForward(const std::string& variable) const;

private:
    // Visits each operation reached forward from `variable` through shape-only and elementwise
    // operations, once; `stop(op)` true ends the walk at that op (it is not walked through).
    // Returns true as soon as `stop` returns true and `untilFirst` is set.
    template <typename Stop>
    bool walkForward(const std::string& variable, Stop stop, bool untilFirst) const;

    const MilFunction& function_;
    std::map<std::string, std::size_t, std::less<>> producers_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> consumers_;
    std::set<std::string, std::less<>> inputs_;
};

}  // namespace lark::engines::whisper
