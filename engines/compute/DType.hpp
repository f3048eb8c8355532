// Element types of model tensors, with their sizes and the names model files use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lark::engines {

// Lists the element types and maps each to its size in bytes and its name. Both mappings are
// constexpr switches without a default label, so a new enumerator needs a case in each; without
// one it would get size 0 and the name "?".
enum class DType : std::uint8_t { F32, F16, BF16, U8, I8, U16, I16, U32, I32, U64, I64 };

constexpr std::size_t dtypeSize(DType t) {
    switch (t) {
        case DType::U8:
        case DType::I8: return 1;
        case DType::F16:
        case DType::BF16:
        case DType::U16:
        case DType::I16: return 2;
        case DType::F32:
        case DType::U32:
        case DType::I32: return 4;
        case DType::U64:
        case DType::I64: return 8;
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return 0;
}

constexpr std::string_view dtypeName(DType t) {
    switch (t) {
        case DType::F32: return "F32";
        case DType::F16: return "F16";
        case DType::BF16: return "BF16";
        case DType::U8: return "U8";
        case DType::I8: return "I8";
        case DType::U16: return "U16";
        case DType::I16: return "I16";
        case DType::U32: return "U32";
        case DType::I32: return "I32";
        case DType::U64: return "U64";
        case DType::I64: return "I64";
    }
    return "?";
}

}  // namespace lark::engines
