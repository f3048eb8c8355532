#pragma once
// A tiny Whisper model (tests/support/TinyWhisper.hpp) laid out in a models folder as the
// download manager installs a variant (the turbo one unless told): the variant folder and the tokenizer folder under
// "Whisper", every file of the catalogue at exactly its catalogued size (text padded with blanks,
// weights with a sparse zero tail past the last blob), and the installation record.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "models/ModelCatalog.hpp"
#include "tests/support/TinyWhisper.hpp"

namespace lark::test {

// Makes `file` exactly `size` bytes long: text files get trailing blanks, the others zeros.
inline void padTo(const std::filesystem::path& file, std::int64_t size) {
    namespace fs = std::filesystem;
    if (!fs::exists(file)) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).close();
    }
    const auto now = static_cast<std::int64_t>(fs::file_size(file));
    if (now > size) throw std::runtime_error(file.string() + " is larger than its catalogued size");
    const auto extension = file.extension().string();
    if (extension == ".mil" || extension == ".json") {
        std::ofstream(file, std::ios::binary | std::ios::app) << std::string(static_cast<std::size_t>(size - now), ' ');
    } else {
        fs::resize_file(file, static_cast<std::uintmax_t>(size));
    }
}

// Installs a tiny model that says `phrase` under `models` (the models folder) as the given
// variant: the compact one with some of its weights compressed as that variant stores them.
inline void installTinyWhisper(const std::filesystem::path& models, const std::string& phrase,
                               std::string_view variant = ModelCatalog::turboVariant) {
    namespace fs = std::filesystem;
    const auto base = models / ModelCatalog::whisperFolderName;
    const auto folder = ModelCatalog::whisperModelFolder(base, variant);
    const auto tokenizer = ModelCatalog::whisperTokenizerFolder(base);
    const bool compact = variant == ModelCatalog::compactVariant;
    fs::create_directories(folder);
    engines::whisper::testing::writeTinyModel(
        folder, {"--say", phrase, "--palettise", compact ? "compressed" : "none"});
    fs::remove(folder / "reference.json");
    fs::remove(folder / "config.json");
    fs::remove_all(folder / "expected");
    engines::whisper::testing::runTinyWhisper({"tokenizer", tokenizer.string(), "--say", phrase});
    const auto& tables = ModelFileTables::standard();
    for (const auto& f : tables.whisperVariantFiles(variant)) padTo(folder / f.path, f.size);
    for (const auto& f : tables.whisperTokenizer) padTo(tokenizer / f.path, f.size);
    std::ofstream(models / "installations.json") << R"({"revisions":{"whisper":"tiny-test-model"}})";
}

}  // namespace lark::test
