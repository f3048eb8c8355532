#pragma once
// Small byte-level BPE tokenizer.json files for tests: every byte is its own token (id = byte
// value), merges add tokens in order, and the rest of the file is Whisper-shaped (the GPT-2
// pattern through ByteLevel's own regex, merges as "a b" strings).

#include <string>

#include <nlohmann/json.hpp>

#include "engines/tokenizer/ByteLevel.hpp"

namespace lark::test {

struct ByteVocabulary {
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    int next = 256;

    ByteVocabulary() {
        for (int b = 0; b < 256; ++b) {
            vocab[engines::byte_level::textOf(static_cast<unsigned char>(b))] = b;
        }
    }
    // Adds the merge "left right" and returns the merged token's id.
    int merge(const std::string& left, const std::string& right) {
        merges.push_back(left + " " + right);
        vocab[left + right] = next;
        return next++;
    }
};

inline nlohmann::json addedToken(int id, const std::string& content, bool special) {
    return {{"id", id},        {"content", content},     {"single_word", false}, {"lstrip", false},
            {"rstrip", false}, {"normalized", !special}, {"special", special}};
}

// A whole tokenizer.json over the vocabulary, with the given added tokens.
inline nlohmann::json byteLevelTokenizerFile(const ByteVocabulary& v,
                                             nlohmann::json added = nlohmann::json::array()) {
    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", std::move(added)},
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "ByteLevel"},
          {"add_prefix_space", false},
          {"trim_offsets", true},
          {"use_regex", true}}},
        {"post_processor", nullptr},
        {"decoder",
         {{"type", "ByteLevel"},
          {"add_prefix_space", true},
          {"trim_offsets", true},
          {"use_regex", true}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"vocab", v.vocab},
          {"merges", v.merges}}},
    };
}

}  // namespace lark::test
