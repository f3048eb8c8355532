#pragma once
// Model files of exact sizes for tests and benchmarks, made sparse: a file of gigabytes takes no
// room and no time, since only its size is ever looked at.

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "models/ModelCatalog.hpp"

namespace lark::test {

// A file of exactly `size` bytes at `path`, its folders created.
inline void placeFile(const std::filesystem::path& path, std::int64_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

// Every expected file in `folder`, with its expected size.
inline void placeFiles(const std::filesystem::path& folder, const ExpectedFiles& files) {
    for (const auto& f : files) placeFile(folder / f.path, f.size);
}

// A complete Whisper variant with its tokenizer, under the "Whisper" folder `base`.
inline void placeWhisper(const std::filesystem::path& base, const ModelFileTables& tables,
                         std::string_view variant) {
    placeFiles(ModelCatalog::whisperModelFolder(base, variant), tables.whisperVariantFiles(variant));
    placeFiles(ModelCatalog::whisperTokenizerFolder(base), tables.whisperTokenizer);
}

}  // namespace lark::test
