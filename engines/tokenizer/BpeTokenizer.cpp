/*
 * Loads a byte-level BPE tokenizer from its JSON files and turns text into token ids and back.
 * Loader reads the JSON through Reader and fills one Model, in a fixed order: vocabulary and
 * merges, then added tokens, then the steps that look tokens up by name. Encoding repairs the
 * UTF-8, cuts the added tokens out, normalizes and splits the text between them, and runs the
 * merge loop on each piece the cache does not hold. Decoding joins the stored bytes of the ids.
 * Apart from the piece cache, the public methods only read the Model once it is loaded.
 */
#include "engines/tokenizer/BpeTokenizer.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <simdjson.h>

#include "engines/tokenizer/ByteLevel.hpp"
#include "engines/tokenizer/MergeTable.hpp"
#include "engines/tokenizer/PieceCache.hpp"
#include "engines/tokenizer/SplitPattern.hpp"
#include "engines/tokenizer/TextNormalizer.hpp"
#include "engines/tokenizer/TokenIndex.hpp"
#include "engines/tokenizer/Utf8.hpp"

namespace lark::engines {

namespace {

namespace dom = simdjson::dom;

// The GPT-2 pattern that ByteLevel applies when its `use_regex` is set.
constexpr std::string_view gpt2Pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// Vocabulary entries or merges read between two calls of the caller's checkpoint. A list of 40000
// merges calls it twice inside the loop, after 16384 and after 32768.
constexpr std::size_t checkpointEvery = 16384;

// JavaScript's String.prototype.trim white space, for the added tokens' lstrip and rstrip.
bool isJsSpace(char32_t c) {
    // U+FEFF counts as a space here, while U+0085 and the zero width space U+200B do not, so the C
    // library's isspace or a Unicode White_Space test would strip different text.
    return c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r' || c == ' ' || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Each non-space code point moves `keep` to the offset just after it, and trailing spaces leave it
// where it was. For "a" followed by a space and a two-byte U+00A0, `keep` stays at 1 and the
// result is "a". Text of nothing but spaces gives an empty view. The result points into `s`.
std::string_view trimmedEnd(std::string_view s) {
    // walk forward to find the end of the last non-space code point
    std::size_t keep = 0;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = utf8::next(s, i);
        if (!isJsSpace(c)) keep = i;
    }
    return s.substr(0, keep);
}

// `j` tries the next code point and `i` takes it over only if that was a space, so the first
// non-space character stays in the result whatever its length in bytes.
std::string_view trimmedStart(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!isJsSpace(utf8::next(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

// Reads the whole file as it is: binary mode keeps line ends from being translated on Windows. An
// empty file gives an empty string rather than an error, because inserting nothing marks `buffer`
// as failed and not `in`.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TokenizerError(file.string() + ": cannot be read");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw TokenizerError(file.string() + ": reading failed");
    return std::move(buffer).str();
}

// Reads JSON values with messages that name the file and the place of a fault.
class Reader {
public:
    // `source` is the prefix of every message, so each JSON document gets a Reader of its own.
    explicit Reader(std::string source) : source_(std::move(source)) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw TokenizerError(source_ + ": " + what);
    }

    // The `true` lets simdjson copy the text into a buffer with the padding it needs, so any
    // string_view will do. The returned element and every string_view taken from it point into
    // `parser`: the parser must outlive them, and whatever the Model keeps has to be copied.
    dom::element parse(dom::parser& parser, std::string_view text) const {
        dom::element root;
        const auto error = parser.parse(text.data(), text.size(), true).get(root);
        if (error) fail(std::string("is not valid JSON (") + simdjson::error_message(error) + ")");
        return root;
    }

    // Any error from the lookup reads as absent, also the one for `object` not being an object. A
    // caller that must tell the two apart checks with object() first.
    std::optional<dom::element> field(dom::element object, std::string_view key) const {
        dom::element value;
        if (object.at_key(key).get(value)) return std::nullopt;
        return value;
    }
    // A field that is absent or null reads as absent.
    std::optional<dom::element> present(dom::element object, std::string_view key) const {
        auto v = field(object, key);
        if (!v || v->is_null()) return std::nullopt;
        return v;
    }
    // A field holding null passes here, since only field() is asked; the typed reader called on
    // the result then rejects it.
    dom::element required(dom::element object, std::string_view key,
                          const std::string& where) const {
        auto v = field(object, key);
        if (!v) fail(where + " has no \"" + std::string(key) + "\"");
        return *v;
    }
    dom::object object(dom::element e, const std::string& what) const {
        dom::object o;
        if (e.get_object().get(o)) fail(what + " is not an object");
        return o;
    }
    dom::array array(dom::element e, const std::string& what) const {
        dom::array a;
        if (e.get_array().get(a)) fail(what + " is not an array");
        return a;
    }
    std::string_view string(dom::element e, const std::string& what) const {
        std::string_view s;
        if (e.get_string().get(s)) fail(what + " is not a string");
        return s;
    }
    bool boolean(dom::element e, const std::string& what) const {
        bool b = false;
        if (e.get_bool().get(b)) fail(what + " is not true or false");
        return b;
    }
    // Accepts integers from 0 to INT32_MAX. Callers cast the result to std::size_t and index
    // tables with it, which depends on it never being negative.
    TokenId id(dom::element e, const std::string& what) const {
        std::int64_t v = 0;
        if (e.get_int64().get(v) || v < 0 || v > INT32_MAX) {
            fail(what + " is not a token id");
        }
        return static_cast<TokenId>(v);
    }
    // `otherwise` stands in for an absent or null field only; a value of another type, such as the
    // string "true", is an error.
    bool flag(dom::element object, std::string_view key, bool otherwise,
              const std::string& where) const {
        auto v = present(object, key);
        return v ? boolean(*v, where + "'s \"" + std::string(key) + "\"") : otherwise;
    }
    std::string type(dom::element object, const std::string& where) const {
        return std::string(string(required(object, "type", where), where + "'s type"));
    }

    const std::string& source() const { return source_; }

private:
    std::string source_;
};

}  // namespace

// --- the loaded tables ---------------------------------------------------------------------------

struct PreTokenizerStep {
    // A byteLevel step may come without a pattern (use_regex false). encodeSection() then takes
    // only its addPrefixSpace and leaves the pieces as they are.
    enum class Kind { split, byteLevel };
    Kind kind = Kind::split;
    std::optional<SplitPattern> pattern;  // a Split's pattern; ByteLevel's GPT-2 pattern
    bool removeMatches = false;           // Split "Removed": the text between matches stays
    bool keepOnlyMatches = false;         // Split with invert, ByteLevel's own pattern
    bool addPrefixSpace = false;          // ByteLevel
};

// What loading produces. `tokens`, `bytes`, `present`, `special` and `added` are parallel tables
// indexed by id and must keep the same length, so they grow together in Loader::setToken(). `ids`
// is built on `tokens` and finds a text's id through it, so `tokens` has to be declared before it
// and the Model has to stay at one address, which the unique_ptr around it ensures.
struct BpeTokenizer::Model {
    std::string source;

    // ids -> stored form and bytes; a gap in the ids has `present` false
    std::vector<std::string> tokens;
    // What an id adds to decoded text: the raw bytes behind a vocabulary token's byte-level
    // spelling, or an added token's content as it stands.
    std::vector<std::string> bytes;
    std::vector<char> present;
    std::vector<char> special;
    std::vector<char> added;  // decoded as their text, not through the byte-level alphabet
    TokenIndex ids{tokens};

    std::array<TokenId, 256> byteIds{};  // the id of each single byte, or -1

    // Maps a pair of ids to the pair's rank and the id of the joined token. A lower rank is merged
    // earlier.
    MergeTable merges;
    bool ignoreMerges = false;
    std::optional<TokenId> unknownId;

    TextNormalizer normalizer;
    std::vector<PreTokenizerStep> steps;  // ByteLevel is the last one

    // In the file's order. `addedByFirstByte` holds positions in this vector, and encode() keeps
    // pointers to its elements while it runs, so it must not change after loading.
    std::vector<AddedToken> addedTokens;
    // added tokens by first byte, longest first
    std::array<std::vector<std::uint32_t>, 256> addedByFirstByte;

    std::vector<TokenId> prefix, suffix;  // the post-processor's tokens around the text

    std::optional<std::string> bos, eos, unk, pad;
    std::optional<std::string> chatTemplate;

    // Remembers the ids bpe() gave for a piece. An entry holds only as long as the merges,
    // `byteIds`, `unknownId` and `ignoreMerges` stay as they were, so these must be final before
    // the first encode().
    PieceCache cache;

    // A byte without a token has the id -1. Filtering it here means such a symbol is never part of
    // a merge, which bpe() counts on when it reports unknown bytes.
    const MergeTable::Merge* merge(TokenId a, TokenId b) const {
        if (a < 0 || b < 0) return nullptr;
        return merges.find(a, b);
    }

    // Has to pass before an id from outside indexes the tables. An id in a gap is refused as well
    // as one past the end.
    void checkId(TokenId id) const {
        if (id < 0 || static_cast<std::size_t>(id) >= tokens.size() || !present[id]) {
            throw TokenizerError(source + ": no token has the id " + std::to_string(id));
        }
    }

    // Buffers one encoding reuses from piece to piece.
    struct Scratch {
        // The symbol at index i starts at byte i of the piece. `prev` and `next` are such indexes,
        // -1 at either end; a symbol merged into its left neighbour stays in the vector with
        // `alive` false.
        struct Symbol {
            TokenId id;
            std::int32_t prev, next;
            bool alive;
        };
        std::vector<Symbol> symbols;
        std::vector<std::uint64_t> queue;
        // `pieces` is the current split and `next` the one being built; they swap after each step.
        // Both hold views into a string local to encodeSection(), so what they contain is
        // meaningless once that returns.
        std::vector<std::string_view> pieces, next;
        std::vector<SplitPattern::Match> matches;
        std::string prefixed;
    };

    // Appends the ids of one piece to `out`, merging the lowest-ranked adjacent pair again and
    // again until no pair has a merge.
    void bpe(std::string_view piece, std::vector<TokenId>& out, Scratch& scratch) const;
    void encodeSection(std::string_view section, std::vector<TokenId>& out, Scratch& scratch) const;
};

void BpeTokenizer::Model::bpe(std::string_view piece, std::vector<TokenId>& out,
                              Scratch& scratch) const {
    if (piece.empty()) return;
    // Called once per byte, so three unknown bytes in a row give three unknown tokens. Without an
    // unknown token the whole encoding fails.
    const auto emitUnknown = [&](unsigned char byte) {
        if (!unknownId) {
            throw TokenizerError(source + ": the byte " + std::to_string(byte) +
                                 " has no token and there is no unknown token");
        }
        out.push_back(*unknownId);
    };
    // With ignore_merges, a piece that is a token as a whole is taken directly, even if the merges
    // would not lead to it. A piece that is not found still goes through the merges below. The
    // vocabulary is keyed by the byte-level spelling, hence the conversion before the lookup.
    if (ignoreMerges) {
        std::string stored;
        for (const char c : piece) stored += byte_level::textOf(static_cast<unsigned char>(c));
        if (const auto id = ids.find(stored)) {
            out.push_back(*id);
            return;
        }
    }
    const std::size_t n = piece.size();
    if (n == 1) {
        const TokenId id = byteIds[static_cast<unsigned char>(piece[0])];
        if (id < 0) {
            emitUnknown(static_cast<unsigned char>(piece[0]));
        } else {
            out.push_back(id);
        }
        return;
    }

    // Symbols in a linked list; the queue holds (rank, position of the left symbol), lowest rank
    // first and, within a rank, the leftmost pair first.
    auto& symbols = scratch.symbols;
    // The vector keeps the size of the last piece, so every field of the first n entries is set
    // anew here. Each byte starts as its own symbol, linked to its neighbours.
    symbols.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        symbols[i] = {byteIds[static_cast<unsigned char>(piece[i])],
                      static_cast<std::int32_t>(i) - 1,
                      i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1, true};
    }
    auto& queue = scratch.queue;
    queue.clear();
    // Queues the pair that starts at `left`, if it has a merge. The rank sits in the high 32 bits
    // and the position in the low ones, so comparing plain integers gives the wanted order: rank 3
    // at position 5 becomes 3 * 2^32 + 5, after everything of rank 2 and before rank 3 at position
    // 6.
    const auto consider = [&](std::int32_t left) {
        const std::int32_t right = symbols[left].next;
        if (right < 0) return;
        if (const MergeTable::Merge* m = merge(symbols[left].id, symbols[right].id)) {
            queue.push_back((static_cast<std::uint64_t>(m->rank) << 32) |
                            static_cast<std::uint32_t>(left));
            // std::greater turns the standard max-heap into one whose front is the smallest entry.
            // The pop below has to use the same comparison.
            std::push_heap(queue.begin(), queue.end(), std::greater<>{});
        }
    };
    for (std::size_t i = 0; i + 1 < n; ++i) consider(static_cast<std::int32_t>(i));

    // Outdated entries are not removed from the queue but recognised when popped. Take "abc" with
    // merges a+b at rank 0, ab+c at rank 1 and b+c at rank 5. Position 0 is popped first and
    // becomes "ab", which queues rank 1 at position 0; that gives "abc". The entry for b+c at
    // position 1 comes last and is skipped, since that symbol is no longer alive.
    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), std::greater<>{});
        const std::uint64_t top = queue.back();
        queue.pop_back();
        const auto rank = static_cast<std::uint32_t>(top >> 32);
        const auto left = static_cast<std::int32_t>(top & 0xFFFFFFFFu);
        // These references stay valid through the loop body because `symbols` is not resized after
        // its set-up; consider() only grows the queue.
        Scratch::Symbol& l = symbols[left];
        if (!l.alive || l.next < 0) continue;
        Scratch::Symbol& r = symbols[l.next];
        const MergeTable::Merge* m = merge(l.id, r.id);
        // Each merge in the file has its own rank, so an equal rank means the same two tokens are
        // still there.
        if (!m || m->rank != rank) continue;  // the pair changed since it was queued
        l.id = m->merged;
        r.alive = false;
        // Takes the right symbol out of the list. Its successor must point back to `left`, or a
        // later merge at that successor would queue a pair for the dead symbol.
        l.next = r.next;
        if (r.next >= 0) symbols[r.next].prev = left;
        // The merged symbol forms new pairs with both neighbours, and only those two can have
        // gained a merge.
        if (l.prev >= 0) consider(l.prev);
        consider(left);
    }
    // The symbol at index 0 can only absorb others and is never absorbed, so the walk can start
    // there. An id below 0 was never merged and still stands for exactly the one byte piece[i].
    for (std::int32_t i = 0; i >= 0; i = symbols[i].next) {
        if (symbols[i].id < 0) {
            emitUnknown(static_cast<unsigned char>(piece[i]));
        } else {
            out.push_back(symbols[i].id);
        }
    }
}

// Encodes the text between two added tokens: normalize, split step by step, then look up or merge
// each piece. Text that normalizes to nothing adds no ids.
void BpeTokenizer::Model::encodeSection(std::string_view section, std::vector<TokenId>& out,
                                        Scratch& scratch) const {
    const std::string normalized = normalizer.apply(section);
    if (normalized.empty()) return;

    // Each step splits every piece further; pieces are views into `normalized`.
    auto& pieces = scratch.pieces;
    auto& next = scratch.next;
    auto& matches = scratch.matches;
    pieces.assign(1, normalized);
    bool addPrefixSpace = false;
    for (const PreTokenizerStep& step : steps) {
        if (step.kind == PreTokenizerStep::Kind::byteLevel) addPrefixSpace = step.addPrefixSpace;
        if (!step.pattern) continue;
        next.clear();
        // `at` is the end of the previous match. For "a-b" and the pattern "-", the match at
        // offset 1 gives "a", "-", "b"; with removeMatches "a", "b"; with keepOnlyMatches just
        // "-". A piece without a match passes whole, unless only matches are kept.
        for (const std::string_view piece : pieces) {
            matches.clear();
            step.pattern->findAll(piece, matches);
            std::size_t at = 0;
            for (const SplitPattern::Match& m : matches) {
                if (m.offset > at && !step.keepOnlyMatches) {
                    next.push_back(piece.substr(at, m.offset - at));
                }
                if (!step.removeMatches) next.push_back(piece.substr(m.offset, m.length));
                at = m.offset + m.length;
            }
            if (at < piece.size() && !step.keepOnlyMatches) next.push_back(piece.substr(at));
        }
        pieces.swap(next);
    }
    for (std::string_view piece : pieces) {
        // `piece` is a copy of the view, so it can be pointed at the scratch string. That string
        // is overwritten for the next piece that needs a space, so the view must not be kept
        // beyond this round. The cache is asked for the prefixed form.
        if (addPrefixSpace && (piece.empty() || piece.front() != ' ')) {
            scratch.prefixed.assign(" ");
            scratch.prefixed += piece;
            piece = scratch.prefixed;
        }
        if (cache.lookup(piece, out)) continue;
        // `out` already holds the ids of earlier pieces, so only those from `before` on belong to
        // this one: with 10 ids before and 13 after, the last 3 are stored. If bpe() throws,
        // nothing is stored for the piece.
        const std::size_t before = out.size();
        bpe(piece, out, scratch);
        cache.store(piece, out.cbegin() + static_cast<std::ptrdiff_t>(before), out.cend());
    }
}

// --- loading -------------------------------------------------------------------------------------

namespace {

// Fills a Model from one JSON document. It holds references to the model and the options, which
// must outlive it. tokenizerJson() has to run on a model before configJson(), whose special tokens
// are looked up in the finished index.
class Loader {
public:
    Loader(BpeTokenizer::Model& model, const TokenizerLoadOptions& options, Reader reader)
        : m_(model), options_(options), r_(std::move(reader)) {}

    void tokenizerJson(std::string_view text) {
        dom::parser parser;
        const dom::element root = r_.parse(parser, text);
        checkpoint();
        r_.object(root, "the file");
        if (auto added = r_.present(root, "added_tokens")) {
            // Counted before model() runs, because model() sizes the index and sets the limit on
            // ids from the vocabulary and the added tokens together.
            addedCount_ = r_.array(*added, "added_tokens").size();
        }
        model(r_.required(root, "model", "the file"));
        // Must follow model(), as an added token is checked against the vocabulary entry with its
        // id, and must precede postProcessor(), whose template may name added tokens.
        addedTokens(r_.field(root, "added_tokens"));
        if (auto n = r_.present(root, "normalizer")) normalizer(*n);
        if (auto p = r_.present(root, "pre_tokenizer")) {
            preTokenizer(*p);
        }
        // Checked after the whole pre-tokenizer has been walked, since the ByteLevel step may sit
        // inside nested sequences. A missing or null pre-tokenizer ends here too.
        if (!hasByteLevel_) {
            r_.fail("the pre-tokenizer has no ByteLevel step: only byte-level BPE is supported");
        }
        if (auto p = r_.present(root, "post_processor")) postProcessor(*p);
        if (auto d = r_.present(root, "decoder")) {
            decoder(*d);
        } else if (options_.strict) {
            r_.fail("has no decoder: a ByteLevel decoder is expected");
        }
        checkpoint();
    }

    void configJson(std::string_view text) {
        dom::parser parser;
        const dom::element root = r_.parse(parser, text);
        r_.object(root, "the file");
        // The four names are kept as text and are not checked against the vocabulary.
        m_.bos = specialName(root, "bos_token");
        m_.eos = specialName(root, "eos_token");
        m_.unk = specialName(root, "unk_token");
        m_.pad = specialName(root, "pad_token");
        if (auto extra = r_.present(root, "additional_special_tokens")) {
            for (dom::element e : r_.array(*extra, "additional_special_tokens")) {
                const std::string name = tokenName(e, "an additional special token");
                // A name the vocabulary lacks is passed over. This can only mark further tokens as
                // special; it never clears a mark set by the added tokens.
                if (const auto id = m_.ids.find(name)) m_.special[*id] = 1;
            }
        }
        if (auto t = r_.present(root, "chat_template")) {
            if (t->is_string()) {
                m_.chatTemplate = std::string(r_.string(*t, "chat_template"));
            } else {
                // a list of named templates: the default one is the chat template
                for (dom::element named : r_.array(*t, "chat_template")) {
                    const auto name = r_.string(r_.required(named, "name", "a chat template"),
                                                "a chat template's name");
                    // Without an entry named "default" the tokenizer has no chat template from
                    // this file. Every entry must still have a name.
                    if (name == "default") {
                        m_.chatTemplate = std::string(r_.string(
                            r_.required(named, "template", "a chat template"), "a chat template"));
                    }
                }
            }
        }
    }

private:
    // Called between the larger stages and inside the long loops. An exception from it is not
    // caught here, so it ends the load and the half-filled model is destroyed.
    void checkpoint() const {
        if (options_.checkpoint) options_.checkpoint();
    }

    // Returns when the load is not strict, and the caller then goes on as if the step were not in
    // the file.
    void unsupported(const std::string& what, const std::string& type) const {
        if (options_.strict) r_.fail("the " + what + " type \"" + type + "\" is not supported");
    }

    // Stores a token's text under its id. It leaves `bytes` and `ids` to the caller, who must
    // insert the id into the index only after this call, since the index finds the text by id.
    void setToken(TokenId id, std::string_view token) {
        // ids index the tables: one far beyond the number of tokens would only cost memory
        if (static_cast<std::size_t>(id) >= idLimit_) {
            r_.fail("the id " + std::to_string(id) + " of \"" + std::string(token) +
                    "\" lies far beyond the file's " + std::to_string(tokenCount_) + " tokens");
        }
        // Ids may come in any order and with gaps: after 0, 1 and 5 the tables have 6 entries, and
        // 2 to 4 are not present.
        if (static_cast<std::size_t>(id) >= m_.tokens.size()) {
            const std::size_t size = static_cast<std::size_t>(id) + 1;
            m_.tokens.resize(size);
            m_.bytes.resize(size);
            m_.present.resize(size, 0);
            m_.special.resize(size, 0);
            m_.added.resize(size, 0);
        }
        m_.tokens[id] = std::string(token);
        m_.present[id] = 1;
    }

    void model(dom::element model) {
        r_.object(model, "the model");
        if (auto type = r_.present(model, "type")) {
            const auto t = std::string(r_.string(*type, "the model's type"));
            if (t != "BPE") r_.fail("the model type \"" + t + "\" is not supported");
        }
        // Dropout makes merging random, so only an absent, null or zero value is accepted.
        if (auto d = r_.present(model, "dropout")) {
            double p = 0;
            if (d->get_double().get(p) || p != 0) r_.fail("BPE dropout is not supported");
        }
        for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
            if (auto v = r_.present(model, key); v && !r_.string(*v, key).empty()) {
                r_.fail(std::string("the BPE model's ") + key + " is not supported");
            }
        }
        if (r_.flag(model, "byte_fallback", false, "the model")) {
            r_.fail("the BPE model's byte_fallback is not supported (the tokens are byte-level)");
        }
        m_.ignoreMerges = r_.flag(model, "ignore_merges", false, "the model");

        const dom::object vocab =
            r_.object(r_.required(model, "vocab", "the model"), "the vocabulary");
        // Reserves room for both kinds of token, as the added ones go into the same index later.
        m_.ids.reserve(vocab.size() + addedCount_);
        tokenCount_ = vocab.size() + addedCount_;
        // With 1000 tokens the limit is 3024, so ids up to 3023 are accepted. The fixed 1024
        // leaves small vocabularies room for gaps.
        idLimit_ = 2 * tokenCount_ + 1024;
        std::size_t count = 0;
        for (const auto [key, value] : vocab) {
            const TokenId id = r_.id(value, "the vocabulary's \"" + std::string(key) + "\"");
            if (id < static_cast<TokenId>(m_.tokens.size()) && m_.present[id]) {
                r_.fail("the vocabulary has two tokens with the id " + std::to_string(id));
            }
            setToken(id, key);
            // insert() returning true means the same text is already there under another id; two
            // tokens with one id were caught above.
            if (m_.ids.insert(id)) r_.fail("the vocabulary has \"" + std::string(key) + "\" twice");
            if (++count % checkpointEvery == 0) checkpoint();
        }
        if (count == 0) r_.fail("the vocabulary is empty");
        // Turns the byte-level spelling back into raw bytes once, so decoding only has to append.
        // When the load is not strict, a token outside that alphabet decodes as its own text.
        for (std::size_t id = 0; id < m_.tokens.size(); ++id) {
            if (!m_.present[id]) continue;
            auto b = byte_level::bytesOf(m_.tokens[id]);
            if (!b) {
                if (options_.strict) {
                    r_.fail("the vocabulary's \"" + m_.tokens[id] + "\" is not byte-level text");
                }
                b = m_.tokens[id];
            }
            m_.bytes[id] = std::move(*b);
        }
        // The array starts out as zeros, and 0 is a valid id, so bytes without a token need an
        // explicit -1.
        m_.byteIds.fill(-1);
        for (int b = 0; b < 256; ++b) {
            if (const auto id = m_.ids.find(byte_level::textOf(static_cast<unsigned char>(b)))) {
                m_.byteIds[b] = *id;
            }
        }
        checkpoint();

        if (auto unk = r_.present(model, "unk_token")) {
            const auto name = r_.string(*unk, "the model's unk_token");
            // The added tokens are not loaded yet at this point, so the unknown token has to be in
            // the vocabulary itself.
            m_.unknownId = m_.ids.find(name);
            if (!m_.unknownId) {
                r_.fail("the model's unknown token \"" + std::string(name) +
                        "\" is not in the vocabulary");
            }
        }

        const dom::array merges = r_.array(r_.required(model, "merges", "the model"), "the merges");
        m_.merges = MergeTable(merges.size());
        // A merge's rank is its position in the list, so the first merge in the file is the
        // strongest.
        std::uint32_t rank = 0;
        std::string joined;
        for (dom::element merge : merges) {
            std::string_view left, right;
            // Merges come in two forms, the string "h e" or the array ["h", "e"]. The string must
            // contain exactly one space; the array form can also carry tokens that have a space in
            // them.
            if (merge.is_string()) {
                const auto text = r_.string(merge, "a merge");
                const auto space = text.find(' ');
                if (space == std::string_view::npos ||
                    text.find(' ', space + 1) != std::string_view::npos) {
                    r_.fail("the merge \"" + std::string(text) + "\" is not two tokens");
                }
                left = text.substr(0, space);
                right = text.substr(space + 1);
            } else {
                const dom::array pair = r_.array(merge, "a merge");
                if (pair.size() != 2) r_.fail("merge " + std::to_string(rank) + " is not a pair");
                auto it = pair.begin();
                left = r_.string(*it, "a merge's token");
                ++it;
                right = r_.string(*it, "a merge's token");
            }
            // All three texts have to be vocabulary tokens: "h" and "e" and the joined "he". bpe()
            // can therefore put the merged id into a symbol without checking it.
            const auto l = m_.ids.find(left), rt = m_.ids.find(right);
            joined.assign(left);
            joined += right;
            const auto merged = m_.ids.find(joined);
            if (!l || !rt || !merged) {
                r_.fail("the merge \"" + std::string(left) + " " + std::string(right) +
                        "\" uses or makes a token that is not in the vocabulary");
            }
            // a repeated pair takes its later rank, as the reference's table does
            m_.merges.insert(*l, *rt, {rank, *merged});
            if (++rank % checkpointEvery == 0) checkpoint();
        }
    }

    void addedTokens(std::optional<dom::element> list) {
        // Null arrives here as a value, because the caller uses field() and not present().
        if (!list || list->is_null()) return;
        for (dom::element e : r_.array(*list, "added_tokens")) {
            AddedToken t;
            t.id = r_.id(r_.required(e, "id", "an added token"), "an added token's id");
            t.content = std::string(
                r_.string(r_.required(e, "content", "an added token"), "an added token's content"));
            // An empty token would match at every position without moving encode() forward, and
            // the first-byte table below reads content[0].
            if (t.content.empty()) r_.fail("an added token is empty");
            const std::string where = "the added token \"" + t.content + "\"";
            t.special = r_.flag(e, "special", false, where);
            t.lstrip = r_.flag(e, "lstrip", false, where);
            t.rstrip = r_.flag(e, "rstrip", false, where);
            // An added token may repeat a vocabulary entry with the same text; a strict load
            // refuses a different text under the same id.
            if (t.id < static_cast<TokenId>(m_.tokens.size()) && m_.present[t.id] &&
                m_.tokens[t.id] != t.content && options_.strict) {
                r_.fail(where + " has the id " + std::to_string(t.id) + " of \"" + m_.tokens[t.id] +
                        "\"");
            }
            setToken(t.id, t.content);
            // Replaces the bytes model() may have stored for this id, so an added token decodes to
            // its content as written.
            m_.bytes[t.id] = t.content;
            m_.added[t.id] = 1;
            m_.special[t.id] = t.special ? 1 : 0;
            // The result is ignored here, unlike in model(), because the text of an added token
            // may already be in the index.
            m_.ids.insert(t.id);
            m_.addedTokens.push_back(std::move(t));
        }
        // Grouping by first byte lets encode() test only the tokens that can start at a given
        // position.
        for (std::uint32_t i = 0; i < m_.addedTokens.size(); ++i) {
            const auto first = static_cast<unsigned char>(m_.addedTokens[i].content[0]);
            m_.addedByFirstByte[first].push_back(i);
        }
        for (auto& candidates : m_.addedByFirstByte) {
            // encode() takes the first candidate that matches, so the longer one has to come
            // first: with "<t>" and "<t>x", the text "<t>x" must give the second. The stable sort
            // keeps equal lengths in the file's order.
            const auto longerFirst = [&](std::uint32_t a, std::uint32_t b) {
                return m_.addedTokens[a].content.size() > m_.addedTokens[b].content.size();
            };
            std::stable_sort(candidates.begin(), candidates.end(), longerFirst);
        }
    }

    void normalizer(dom::element n) {
        std::vector<TextNormalizer::Form> forms;
        normalizerInto(n, forms);
        m_.normalizer = TextNormalizer(std::move(forms));
    }

    // Nested sequences are flattened into one list, so the order of `forms` is the order in the
    // file.
    void normalizerInto(dom::element n, std::vector<TextNormalizer::Form>& forms) {
        const std::string type = r_.type(n, "the normalizer");
        if (type == "NFC") {
            forms.push_back(TextNormalizer::Form::nfc);
        } else if (type == "NFD") {
            forms.push_back(TextNormalizer::Form::nfd);
        } else if (type == "NFKC") {
            forms.push_back(TextNormalizer::Form::nfkc);
        } else if (type == "NFKD") {
            forms.push_back(TextNormalizer::Form::nfkd);
        } else if (type == "Sequence") {
            for (dom::element e : r_.array(r_.required(n, "normalizers", "the normalizer sequence"),
                                           "the normalizer sequence")) {
                normalizerInto(e, forms);
            }
        } else {
            unsupported("normalizer", type);
        }
    }

    void preTokenizer(dom::element p) {
        const std::string type = r_.type(p, "the pre-tokenizer");
        // Tested before the type, so whatever follows ByteLevel fails, also across nested
        // sequences: Split then ByteLevel loads, ByteLevel then Split does not.
        if (hasByteLevel_) r_.fail("the pre-tokenizer has a step after its ByteLevel step");
        if (type == "Sequence") {
            for (dom::element e :
                 r_.array(r_.required(p, "pretokenizers", "the pre-tokenizer sequence"),
                          "the pre-tokenizer sequence")) {
                preTokenizer(e);
            }
        } else if (type == "Split") {
            PreTokenizerStep step;
            const dom::element pattern = r_.required(p, "pattern", "the Split pre-tokenizer");
            if (auto regex = r_.field(pattern, "Regex")) {
                step.pattern.emplace(r_.string(*regex, "the Split pattern"), r_.source());
            } else if (auto literal = r_.field(pattern, "String")) {
                step.pattern =
                    SplitPattern::literal(r_.string(*literal, "the Split pattern"), r_.source());
            } else {
                r_.fail("the Split pre-tokenizer's pattern is neither Regex nor String");
            }
            const bool invert = r_.flag(p, "invert", false, "the Split pre-tokenizer");
            // An absent behavior means Isolated: the matches and the text between them all become
            // pieces. A load that is not strict treats other unknown behaviors the same way.
            std::string behavior = "Isolated";
            if (auto b = r_.present(p, "behavior")) behavior = r_.string(*b, "the Split behavior");
            if (invert) {
                step.keepOnlyMatches = true;
            } else if (behavior == "Removed") {
                step.removeMatches = true;
            } else if (behavior != "Isolated" && options_.strict) {
                r_.fail("the Split behavior \"" + behavior + "\" is not supported");
            }
            m_.steps.push_back(std::move(step));
        } else if (type == "ByteLevel") {
            PreTokenizerStep step;
            step.kind = PreTokenizerStep::Kind::byteLevel;
            step.addPrefixSpace =
                r_.flag(p, "add_prefix_space", false, "the ByteLevel pre-tokenizer");
            // use_regex counts as true when absent. With false, the pieces left by the earlier
            // steps go to the merges without another split.
            if (r_.flag(p, "use_regex", true, "the ByteLevel pre-tokenizer")) {
                step.pattern.emplace(gpt2Pattern, r_.source());
                step.keepOnlyMatches = true;
            }
            m_.steps.push_back(std::move(step));
            hasByteLevel_ = true;
        } else {
            unsupported("pre-tokenizer", type);
        }
    }

    void postProcessor(dom::element p) {
        const std::string type = r_.type(p, "the post-processor");
        if (type == "ByteLevel") return;  // offsets only
        if (type == "Sequence") {
            for (dom::element e :
                 r_.array(r_.required(p, "processors", "the post-processor sequence"),
                          "the post-processor sequence")) {
                postProcessor(e);
            }
        } else if (type == "TemplateProcessing") {
            // The template's Sequence item stands for the text: tokens before it go to the prefix
            // and those after it to the suffix. A template of a start token, the sequence and an
            // end token puts one id in each. Only the "single" template is read.
            bool afterText = false;
            for (dom::element item :
                 r_.array(r_.required(p, "single", "the template"), "the template")) {
                if (auto s = r_.field(item, "SpecialToken")) {
                    const auto name =
                        r_.string(r_.required(*s, "id", "a template token"), "a template token");
                    const auto id = m_.ids.find(name);
                    if (!id) {
                        r_.fail("the template's token \"" + std::string(name) +
                                "\" is not in the vocabulary");
                    }
                    (afterText ? m_.suffix : m_.prefix).push_back(*id);
                } else if (r_.field(item, "Sequence")) {
                    afterText = true;
                } else {
                    r_.fail("the template has an item that is neither SpecialToken nor Sequence");
                }
            }
        } else {
            unsupported("post-processor", type);
        }
    }

    // Nothing is stored, because decoding here is byte-level whatever the file says; a strict load
    // refuses any other type.
    void decoder(dom::element d) {
        const std::string type = r_.type(d, "the decoder");
        if (type != "ByteLevel") unsupported("decoder", type);
    }

    std::optional<std::string> specialName(dom::element root, std::string_view key) const {
        auto v = r_.present(root, key);
        if (!v) return std::nullopt;
        return tokenName(*v, std::string(key));
    }

    // Special tokens are written either as a plain string or as an object whose "content" is the
    // text.
    std::string tokenName(dom::element v, const std::string& what) const {
        if (v.is_string()) return std::string(r_.string(v, what));
        return std::string(r_.string(r_.required(v, "content", what), what));
    }

    BpeTokenizer::Model& m_;
    const TokenizerLoadOptions& options_;
    Reader r_;
    bool hasByteLevel_ = false;
    std::size_t addedCount_ = 0;
    std::size_t tokenCount_ = 0;
    std::size_t idLimit_ = 0;
};

}  // namespace

// --- the tokenizer -------------------------------------------------------------------------------

BpeTokenizer BpeTokenizer::fromFolder(const std::filesystem::path& folder,
                                      const TokenizerLoadOptions& options) {
    const auto tokenizerFile = folder / "tokenizer.json";
    const auto configFile = folder / "tokenizer_config.json";
    const auto templateFile = folder / "chat_template.jinja";
    std::error_code error;
    // The error_code overload reports a failed check as false instead of throwing, so an
    // unreachable tokenizer.json gives the tokenizer's own error, and the two optional files count
    // as absent.
    if (!std::filesystem::is_regular_file(tokenizerFile, error)) {
        throw TokenizerError(tokenizerFile.string() + ": the model folder has no tokenizer.json");
    }
    const std::string tokenizer = readFile(tokenizerFile);
    if (options.checkpoint) options.checkpoint();
    std::string config;
    if (std::filesystem::is_regular_file(configFile, error)) config = readFile(configFile);
    std::optional<std::string> chatTemplate;
    if (std::filesystem::is_regular_file(templateFile, error)) {
        chatTemplate = readFile(templateFile);
    }

    auto model = std::make_unique<Model>();
    model->source = tokenizerFile.string();
    Loader(*model, options, Reader(tokenizerFile.string())).tokenizerJson(tokenizer);
    // An empty config file is treated like a missing one instead of failing as invalid JSON.
    if (!config.empty()) Loader(*model, options, Reader(configFile.string())).configJson(config);
    // Comes after configJson(), so the template file wins over a chat_template in the config.
    if (chatTemplate) model->chatTemplate = std::move(chatTemplate);
    return BpeTokenizer(std::move(model));
}

BpeTokenizer BpeTokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson,
                                    std::optional<std::string> chatTemplateFile,
                                    const TokenizerLoadOptions& options, std::string source) {
    // Follows the same order as fromFolder(): tokenizer first, config second, and the separate
    // template last so that it takes precedence.
    auto model = std::make_unique<Model>();
    model->source = source;
    Loader(*model, options, Reader(source)).tokenizerJson(tokenizerJson);
    if (!configJson.empty()) {
        Loader(*model, options, Reader(source + " (tokenizer_config.json)")).configJson(configJson);
    }
    if (chatTemplateFile) model->chatTemplate = std::move(chatTemplateFile);
    return BpeTokenizer(std::move(model));
}

// These are defined here because unique_ptr needs the complete Model to destroy it. Moving hands
// over the pointer, so the Model keeps its address; a moved-from tokenizer has none and may only
// be assigned to or destroyed.
BpeTokenizer::BpeTokenizer(std::unique_ptr<Model> model) : model_(std::move(model)) {}
BpeTokenizer::BpeTokenizer(BpeTokenizer&&) noexcept = default;
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&&) noexcept = default;
BpeTokenizer::~BpeTokenizer() = default;

std::vector<TokenId> BpeTokenizer::encode(std::string_view input, bool addSpecialTokens) const {
    const Model& m = *model_;
    // The sections below are views into this repaired copy, so it must live until the last of them
    // is encoded.
    const std::string text = utf8::repaired(input);
    std::vector<TokenId> out;
    // A guess at one token per three bytes: 300 bytes reserve room for 108 ids. The vector still
    // grows when the guess is too low.
    out.reserve(text.size() / 3 + 8);
    if (addSpecialTokens) out.insert(out.end(), m.prefix.begin(), m.prefix.end());

    // Cut the added tokens out first: at each position the longest one that starts there.
    struct Section {
        std::string_view text;
        const AddedToken* token;
    };
    std::vector<Section> sections;
    std::size_t start = 0;
    // For "hi<s>yo" with the added token "<s>", the match at i = 2 closes the section "hi", adds
    // the token and moves both `i` and `start` to 5; "yo" is added after the loop. Stepping by
    // single bytes finds no match inside a character, since a token in valid UTF-8 cannot begin
    // with a continuation byte.
    for (std::size_t i = 0; i < text.size();) {
        const AddedToken* found = nullptr;
        for (const std::uint32_t k : m.addedByFirstByte[static_cast<unsigned char>(text[i])]) {
            const AddedToken& t = m.addedTokens[k];
            // Near the end of the text substr() returns fewer bytes than the token has, and the
            // comparison simply fails.
            if (std::string_view(text).substr(i, t.content.size()) == t.content) {
                found = &t;
                break;
            }
        }
        if (!found) {
            ++i;
            continue;
        }
        if (i > start) {
            sections.push_back({std::string_view(text).substr(start, i - start), nullptr});
        }
        sections.push_back({found->content, found});
        i += found->content.size();
        start = i;
    }
    if (start < text.size()) sections.push_back({std::string_view(text).substr(start), nullptr});

    // Stripping waits until all sections exist, because rstrip changes the one after the token.
    // Neighbouring added tokens are left alone, and a section between two tokens may be trimmed
    // from both sides.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const AddedToken* t = sections[i].token;
        if (!t) continue;
        if (t->lstrip && i > 0 && !sections[i - 1].token) {
            sections[i - 1].text = trimmedEnd(sections[i - 1].text);
        }
        if (t->rstrip && i + 1 < sections.size() && !sections[i + 1].token) {
            sections[i + 1].text = trimmedStart(sections[i + 1].text);
        }
    }
    Model::Scratch scratch;
    for (const Section& s : sections) {
        if (s.token) {
            // A section can be empty by now, if stripping took all of it.
            out.push_back(s.token->id);
        } else if (!s.text.empty()) {
            m.encodeSection(s.text, out, scratch);
        }
    }
    if (addSpecialTokens) out.insert(out.end(), m.suffix.begin(), m.suffix.end());
    return out;
}

// Returns the bytes unrepaired, so the result can begin or end in the middle of a UTF-8 sequence.
// An unknown id throws even when special tokens are skipped, as it is checked first.
std::string BpeTokenizer::decodeBytes(std::span<const TokenId> ids, bool skipSpecialTokens) const {
    const Model& m = *model_;
    std::string out;
    for (const TokenId id : ids) {
        m.checkId(id);
        if (skipSpecialTokens && m.special[id]) continue;
        out += m.bytes[id];
    }
    return out;
}

std::string BpeTokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const {
    // Each run of ordinary tokens is decoded on its own, so a sequence broken off before an
    // added token becomes U+FFFD there, as in the reference.
    const Model& m = *model_;
    std::string out, run;
    for (const TokenId id : ids) {
        m.checkId(id);
        // A skipped special token does not end the run, so the ordinary tokens on both sides of it
        // are repaired together.
        if (skipSpecialTokens && m.special[id]) continue;
        // Take the bytes E2 82 in one ordinary token. If the next ordinary token begins with AC,
        // the run completes the euro sign; if an added token comes next, the run is repaired while
        // still incomplete.
        if (m.added[id]) {
            out += utf8::repaired(run);
            run.clear();
            out += m.bytes[id];
        } else {
            run += m.bytes[id];
        }
    }
    out += utf8::repaired(run);
    return out;
}

std::optional<TokenId> BpeTokenizer::tokenId(std::string_view token) const {
    return model_->ids.find(token);
}

std::optional<std::string> BpeTokenizer::token(TokenId id) const {
    const Model& m = *model_;
    // Unlike decoding, a lookup of an id that is out of range or in a gap is not an error.
    if (id < 0 || static_cast<std::size_t>(id) >= m.tokens.size() || !m.present[id]) {
        return std::nullopt;
    }
    return m.tokens[id];
}

// One more than the highest id, gaps included: ids 0, 1 and 5 give 6. It is the bound for ids, not
// the number of tokens.
std::size_t BpeTokenizer::vocabularySize() const {
    return model_->tokens.size();
}

// Ids out of range are simply not special.
bool BpeTokenizer::isSpecial(TokenId id) const {
    const Model& m = *model_;
    return id >= 0 && static_cast<std::size_t>(id) < m.special.size() && m.special[id];
}

const std::vector<AddedToken>& BpeTokenizer::addedTokens() const {
    return model_->addedTokens;
}
const std::optional<std::string>& BpeTokenizer::bosToken() const {
    return model_->bos;
}
const std::optional<std::string>& BpeTokenizer::eosToken() const {
    return model_->eos;
}
const std::optional<std::string>& BpeTokenizer::unknownToken() const {
    return model_->unk;
}
const std::optional<std::string>& BpeTokenizer::padToken() const {
    return model_->pad;
}
const std::optional<std::string>& BpeTokenizer::chatTemplate() const {
    return model_->chatTemplate;
}

std::string BpeTokenizer::renderChat(const std::vector<ChatMessage>& messages,
                                     bool addGenerationPrompt,
                                     std::optional<bool> enableThinking) const {
    const auto& chat = model_->chatTemplate;
    if (!chat) {
        // A separate exception type lets a caller tell a missing template from one that cannot be
        // rendered.
        throw MissingChatTemplate(model_->source + ": the model folder has no chat template");
    }
    // The template is never executed. These three strings identify it as ChatML, and
    // renderChatMl() then writes that format itself, so other logic in the template has no effect
    // on the prompt.
    const bool chatMl = chat->find("<|im_start|>") != std::string::npos &&
                        chat->find("<|im_end|>") != std::string::npos &&
                        chat->find("add_generation_prompt") != std::string::npos;
    if (!chatMl) {
        throw TokenizerError(model_->source +
                             ": the chat template is not ChatML, the only format rendered here");
    }
    std::string prompt = renderChatMl(messages, addGenerationPrompt);
    // An unset `enableThinking` does not equal false, so only an explicit false adds the closed,
    // empty think block. It also needs the generation prompt to follow and a template that
    // mentions the switch.
    if (addGenerationPrompt && enableThinking == false &&
        chat->find("enable_thinking") != std::string::npos) {
        prompt += "<think>\n\n</think>\n\n";
    }
    return prompt;
}

}  // namespace lark::engines
