/*
 * Supplies the Qwen tests with model files and expected results by running Python scripts as child
 * processes. The model writer and the two reference functions hand their arguments to runPython;
 * the reference functions then read the answer from a file in a temporary folder that disappears
 * when they return. One model is written per process and shared, so a test that wants to change
 * files works on a copy. SafetensorsParts takes such a file apart and puts it together again, and
 * relativeError measures how far two logit rows differ.
 */
#include "TinyQwen.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lark::engines::qwen::test {

namespace {

std::filesystem::path scriptFolder() {
    // Without the variable the scripts are looked up from the working directory, which then has to
    // be the source root.
    const char* root = std::getenv("LARK_TEST_SOURCE_DIR");
    return std::filesystem::path(root ? root : ".") / "tests" / "engines" / "qwen";
}

// The shell keeps everything in single quotes as it is, except the quote itself: that one closes
// the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string joined(const std::vector<int>& values) { return fmt::format("{}", fmt::join(values, ",")); }

}  // namespace

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lark-qwen-XXXXXX").string();
    // mkdtemp writes the real name over the six X in place, so it needs a writable buffer, and the
    // pattern holds the path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // With an error code remove_all reports a failure here instead of throwing, and an exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void runPython(const std::string& script, const std::vector<std::string>& arguments) {
    std::string command = "/usr/bin/python3 " + quoted((scriptFolder() / script).string());
    for (const auto& a : arguments) command += " " + quoted(a);
    const int status = std::system(command.c_str());
    // A fatal assertion needs a function returning void and leaves only this one; the caller
    // carries on with the failure recorded.
    ASSERT_EQ(status, 0) << command;
}

void writeTinyModel(const std::filesystem::path& folder, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{folder.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    runPython("tiny_qwen.py", arguments);
}

const std::filesystem::path& tinyModel() {
    static TempFolder folder;
    // A static initialiser runs once even with several threads. The folder is declared first so
    // that it exists before the writing, and it is removed when the process exits.
    static const bool written = [] {
        writeTinyModel(folder.path());
        return true;
    }();
    (void)written;
    return folder.path();
}

SafetensorsParts SafetensorsParts::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string bytes = all.str();
    std::uint64_t length = 0;
    // The header length is in the first 8 bytes, lowest byte first, so the loop goes from the last
    // byte to the first: 0x10 0x01 and six zeros give 0x0110 = 272. The JSON starts at byte 8 and
    // the data follows it directly.
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    return {nlohmann::json::parse(bytes.substr(8, length)), bytes.substr(8 + length)};
}

void SafetensorsParts::write(const std::filesystem::path& file) const {
    const std::string text = header.dump();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The length is taken from the text just dumped, so an edited header still gets a matching
    // prefix.
    std::uint64_t length = text.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
    out << text << data;
}

void copyTinyModel(const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const char* name : {"config.json", "model.safetensors"}) {
        std::filesystem::copy_file(tinyModel() / name, to / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

std::vector<std::vector<float>> referenceLogits(const std::filesystem::path& model,
                                                const std::vector<int>& tokens,
                                                const std::vector<int>& positions,
                                                const std::vector<std::string>& extra) {
    TempFolder out;
    const auto file = out.path() / "logits.f32";
    std::vector<std::string> arguments{model.string(), "--tokens", joined(tokens),
                                       "--positions", joined(positions),
                                       "--logits", file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    runPython("qwen_reference.py", arguments);
    std::ifstream in(file, std::ios::binary);
    std::vector<float> all;
    float value;
    while (in.read(reinterpret_cast<char*>(&value), sizeof value)) all.push_back(value);
    std::vector<std::vector<float>> rows;
    // Without positions there is no row width to work out, and the division below would be by
    // zero.
    if (positions.empty()) return rows;
    // The file holds the rows one after another without a header, all equally wide: 10 values for
    // 2 positions make rows of 5, the second from index 5 to 9.
    const std::size_t width = all.size() / positions.size();
    for (std::size_t r = 0; r < positions.size(); ++r) {
        rows.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(r * width),
                          all.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
    }
    return rows;
}

std::vector<int> referenceGreedy(const std::filesystem::path& model,
                                 const std::vector<int>& tokens, int steps,
                                 const std::vector<std::string>& extra) {
    TempFolder out;
    const auto file = out.path() / "greedy.txt";
    std::vector<std::string> arguments{model.string(),        "--tokens",
                                       joined(tokens),        "--greedy",
                                       std::to_string(steps), "--greedy-out",
                                       file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    runPython("qwen_reference.py", arguments);
    std::ifstream in(file);
    std::vector<int> result;
    std::string item;
    while (std::getline(in, item, ',')) result.push_back(std::stoi(item));
    return result;
}

double relativeError(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // at() throws when a is shorter than b; values of a beyond the length of b are not looked
        // at.
        worst = std::max(worst, std::abs(static_cast<double>(a.at(i)) - b[i]));
        scale = std::max(scale, std::abs(static_cast<double>(b[i])));
    }
    // Against an all-zero reference there is nothing to relate to, so the absolute error is
    // returned.
    return scale > 0 ? worst / scale : worst;
}

}  // namespace lark::engines::qwen::test
