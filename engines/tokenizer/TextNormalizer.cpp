/*
 * Applies a list of Unicode normalisation forms to UTF-8 text through ICU, feeding the result of
 * one form to the next. With no forms the text comes back as a copy, and an ICU failure becomes a
 * TokenizerError.
 */
#include "engines/tokenizer/TextNormalizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "engines/tokenizer/BpeTokenizer.hpp"

namespace lark::engines {

namespace {

// ICU names its data by the composed form, and the mode picks the direction: nfkd is "nfkc" with
// UNORM2_DECOMPOSE. The instance is shared and owned by ICU, so it must not be deleted.
const icu::Normalizer2& normalizerFor(TextNormalizer::Form form) {
    UErrorCode status = U_ZERO_ERROR;
    using Form = TextNormalizer::Form;
    const bool compatible = form == Form::nfkc || form == Form::nfkd;
    const bool composed = form == Form::nfc || form == Form::nfkc;
    const icu::Normalizer2* n = icu::Normalizer2::getInstance(
        nullptr, compatible ? "nfkc" : "nfc", composed ? UNORM2_COMPOSE : UNORM2_DECOMPOSE, status);
    if (U_FAILURE(status) || !n) {
        throw TokenizerError(std::string("the Unicode normaliser is not available: ") +
                             u_errorName(status));
    }
    return *n;
}

}  // namespace

std::string TextNormalizer::apply(std::string_view text) const {
    std::string current(text);
    for (const Form form : forms_) {
        const icu::Normalizer2& n = normalizerFor(form);
        UErrorCode status = U_ZERO_ERROR;
        // ASCII and most text is already normal: skip the copy then
        const auto input = icu::StringPiece(current.data(), static_cast<int32_t>(current.size()));
        if (n.isNormalizedUTF8(input, status) && U_SUCCESS(status)) continue;
        // ICU calls do nothing when handed a failed status, so a failed check must not carry over.
        status = U_ZERO_ERROR;
        std::string out;
        icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(current.size()));
        n.normalizeUTF8(0, input, sink, nullptr, status);
        if (U_FAILURE(status)) {
            throw TokenizerError(std::string("Unicode normalisation failed: ") +
                                 u_errorName(status));
        }
        // `input` points into `current`, so it is replaced only after the conversion.
        current = std::move(out);
    }
    return current;
}

}  // namespace lark::engines
