#pragma once
// The normalizer step of a tokenizer: Unicode normalisation forms through ICU, as a sequence.

#include <string>
#include <string_view>
#include <vector>

namespace lark::engines {

class TextNormalizer {
public:
    enum class Form { nfc, nfd, nfkc, nfkd };

    TextNormalizer() = default;  // leaves text unchanged
    explicit TextNormalizer(std::vector<Form> forms) : forms_(std::move(forms)) {}

    bool empty() const { return forms_.empty(); }
    // `text` must be valid UTF-8.
    std::string apply(std::string_view text) const;

private:
    std::vector<Form> forms_;
};

}  // namespace lark::engines
