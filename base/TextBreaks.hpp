#pragma once
// UTF-8 texts as ICU sees them: whether a text is well-formed UTF-8, and the boundaries of its
// user-perceived characters (extended grapheme clusters) or words, as byte offsets into it.

#include <cstddef>
#include <memory>
#include <string_view>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace lark {

// Whether the text is well-formed UTF-8 (no stray, overlong or surrogate sequences).
bool isValidUtf8(std::string_view text);

// An ICU break iterator over a UTF-8 text, in the root locale. The text must outlive it.
class TextBreaks {
public:
    enum class Unit { character, word };

    TextBreaks(Unit unit, std::string_view text);
    ~TextBreaks();
    TextBreaks(const TextBreaks&) = delete;
    TextBreaks& operator=(const TextBreaks&) = delete;

    // False when ICU could not make the iterator; its error name is then in error().
    explicit operator bool() const { return static_cast<bool>(iterator_); }
    const char* error() const;

    icu::BreakIterator& operator*() { return *iterator_; }
    icu::BreakIterator* operator->() { return iterator_.get(); }

    // Calls fn(begin, end) for each unit in order; without an iterator, for each byte.
    template <class F>
    void forEach(F fn) {
        if (!iterator_) {
            for (std::size_t i = 0; i < size_; ++i) fn(i, i + 1);
            return;
        }
        int32_t begin = iterator_->first();
        for (int32_t end = iterator_->next(); end != icu::BreakIterator::DONE;
             end = iterator_->next()) {
            fn(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
            begin = end;
        }
    }

private:
    std::size_t size_ = 0;
    UText* text_ = nullptr;
    UErrorCode status_ = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

}  // namespace lark
