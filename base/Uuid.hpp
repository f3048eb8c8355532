#pragma once
// Identifiers of stored records (dictionary entries, history entries) and of temporary files:
// random (version 4) UUIDs, written as 36 characters of upper-case hexadecimal in groups of
// 8-4-4-4-12.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lark {

class Uuid {
public:
    // The nil UUID (all zero).
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A new random UUID (version 4, variant 1).
    static Uuid random();
    // The UUID written in `text` (hexadecimal digits of either case, hyphens at their places);
    // none for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string text() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace lark
