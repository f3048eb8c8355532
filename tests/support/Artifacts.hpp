#pragma once
// Where tests write the pictures and files a person looks at afterwards: build/artifacts/, beside
// the test executable.

#include <filesystem>
#include <string>

namespace lark::test {

inline std::filesystem::path artifact(const std::string& name) {
    std::error_code ec;
    auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "artifacts";
    std::filesystem::create_directories(folder, ec);
    return folder / name;
}

}  // namespace lark::test
