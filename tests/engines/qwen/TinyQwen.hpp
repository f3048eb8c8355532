#pragma once
// The tiny synthetic Qwen3 of the tests (written by tiny_qwen.py in the exact file format) and
// the numpy reference (qwen_reference.py), both run under Debian's /usr/bin/python3.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lark::engines::qwen::test {

// A temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs one of the test scripts with its arguments; fails the test when it fails.
void runPython(const std::string& script, const std::vector<std::string>& arguments);

// Writes a tiny model into `folder` (extra arguments go to tiny_qwen.py).
void writeTinyModel(const std::filesystem::path& folder,
                    const std::vector<std::string>& extra = {});

// The default tiny model of the process (written once).
const std::filesystem::path& tinyModel();

// A safetensors file split into its header and its data buffer, to rewrite faulty variants.
struct SafetensorsParts {
    nlohmann::json header;
    std::string data;

    static SafetensorsParts read(const std::filesystem::path& file);
    // Writes the header as MLX does (compact, sorted) followed by the data.
    void write(const std::filesystem::path& file) const;
};

// A copy of the tiny model whose files the test may change.
void copyTinyModel(const std::filesystem::path& to);

// The reference's logits at `positions` of `tokens` (one vocabulary row each).
std::vector<std::vector<float>> referenceLogits(const std::filesystem::path& model,
                                                const std::vector<int>& tokens,
                                                const std::vector<int>& positions,
                                                const std::vector<std::string>& extra = {});
// The reference's greedy continuation of `tokens`.
std::vector<int> referenceGreedy(const std::filesystem::path& model,
                                 const std::vector<int>& tokens, int steps,
                                 const std::vector<std::string>& extra = {});

// Largest |a − b| relative to the largest |b|.
double relativeError(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace lark::engines::qwen::test
