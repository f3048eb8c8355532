#include "dictation/CustomDictionary.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dictation/Regex.hpp"

namespace lark {
namespace {

// What one `heard` text needs for matching, made on first use and kept: the same dictionary is
// applied at the end of every dictation.
struct Heard {
    std::shared_ptr<const Regex> pattern;  // none when it cannot be built
    // The text case-folded in full, as the pattern compares it: a text whose folded form does
    // not contain it holds no match, so most entries are passed over without running a pattern.
    std::u16string folded;
};

std::u16string foldedOf(icu::UnicodeString text) {
    text.foldCase();
    return {text.getBuffer(), static_cast<std::size_t>(text.length())};
}

std::shared_ptr<const Heard> heardOf(const icu::UnicodeString& heard) {
    static std::mutex mutex;
    static std::unordered_map<std::u16string, std::shared_ptr<const Heard>> cache;
    // Edits of the dictionary leave texts no longer listed behind; start over now and then.
    constexpr std::size_t kMaxCached = 4096;

    std::u16string key(heard.getBuffer(), static_cast<std::size_t>(heard.length()));
    std::lock_guard lock(mutex);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    if (cache.size() >= kMaxCached) cache.clear();
    icu::UnicodeString source(u"\\b");
    source.append(Regex::escape(heard)).append(u"\\b");
    auto made = std::make_shared<const Heard>(
        Heard{Regex::compile(source, UREGEX_CASE_INSENSITIVE), foldedOf(heard)});
    cache.emplace(std::move(key), made);
    return made;
}

// `written` as a replacement: literal pieces and the places of the match.
class Template {
public:
    explicit Template(const icu::UnicodeString& written) {
        icu::UnicodeString literal;
        for (std::int32_t i = 0; i < written.length(); ++i) {
            const char16_t c = written.charAt(i);
            if (c == u'\\' && i + 1 < written.length()) {
                literal.append(written.charAt(++i));
            } else if (c == u'$' && i + 1 < written.length() && written.charAt(i + 1) == u'0') {
                pieces_.push_back({std::move(literal), true});
                literal.remove();
                ++i;
            } else {
                literal.append(c);
            }
        }
        pieces_.push_back({std::move(literal), false});
    }

    void expand(icu::UnicodeString& out, const icu::UnicodeString& match) const {
        for (const auto& piece : pieces_) {
            out.append(piece.literal);
            if (piece.thenMatch) out.append(match);
        }
    }

private:
    struct Piece {
        icu::UnicodeString literal;
        bool thenMatch;
    };
    std::vector<Piece> pieces_;
};

}  // namespace

std::string CustomDictionary::apply(std::string_view text) const {
    icu::UnicodeString current = toUnicode(text);
    std::u16string folded = foldedOf(current);
    for (const auto& entry : entries) {
        if (entry.heard.empty() || entry.written.empty()) continue;
        const auto heard = heardOf(toUnicode(entry.heard));
        if (!heard->pattern || folded.find(heard->folded) == std::u16string::npos) continue;
        const Template replacement(toUnicode(entry.written));
        auto next = heard->pattern->replaceEach(current, [&](icu::UnicodeString& out,
                                                             const icu::UnicodeString& match) {
            replacement.expand(out, match);
        });
        if (next != current) {
            current = std::move(next);
            folded = foldedOf(current);
        }
    }
    return toUtf8(current);
}

}  // namespace lark
