#include "dictation/CustomDictionary.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dictation/Regex.hpp"

namespace lark {
namespace {

// The pattern of one `heard` text, compiled on first use and kept: the same dictionary is applied
// at the end of every dictation. None when it cannot be built.
std::shared_ptr<const Regex> patternFor(const icu::UnicodeString& heard) {
    static std::mutex mutex;
    static std::unordered_map<std::u16string, std::shared_ptr<const Regex>> cache;
    // Edits of the dictionary leave patterns of texts no longer listed; start over now and then.
    constexpr std::size_t kMaxCached = 4096;

    std::u16string key(heard.getBuffer(), static_cast<std::size_t>(heard.length()));
    std::lock_guard lock(mutex);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    if (cache.size() >= kMaxCached) cache.clear();
    icu::UnicodeString pattern(u"\\b");
    pattern.append(Regex::escape(heard)).append(u"\\b");
    auto compiled = Regex::compile(pattern, UREGEX_CASE_INSENSITIVE);
    cache.emplace(std::move(key), compiled);
    return compiled;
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
    for (const auto& entry : entries) {
        if (entry.heard.empty() || entry.written.empty()) continue;
        const auto pattern = patternFor(toUnicode(entry.heard));
        if (!pattern) continue;
        const Template replacement(toUnicode(entry.written));
        current = pattern->replaceEach(current, [&](icu::UnicodeString& out,
                                                    const icu::UnicodeString& match) {
            replacement.expand(out, match);
        });
    }
    return toUtf8(current);
}

}  // namespace lark
