#pragma once
// Tables of the enumerations that are stored or listed under their case names: one row per case,
// in the order of the enumeration, each with a `name` member.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lark {

template <class Enum, class Row, std::size_t N>
constexpr const Row& rowOf(const std::array<Row, N>& rows, Enum value) {
    return rows[static_cast<std::size_t>(value)];
}

template <class Enum, class Row, std::size_t N>
constexpr std::optional<Enum> caseNamed(const std::array<Row, N>& rows, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].name == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <class Enum, class Row, std::size_t N>
constexpr std::array<Enum, N> allCases(const std::array<Row, N>&) {
    std::array<Enum, N> cases{};
    for (std::size_t i = 0; i < N; ++i) cases[i] = static_cast<Enum>(i);
    return cases;
}

}  // namespace lark
