#pragma once
// One small JSON file of the application, read once and rewritten whole and atomically after
// every change: the new content goes to a temporary file in the same folder, which then replaces
// the old file, so a reader sees the old file or the new one and never a mix.
//
// A file that exists but cannot be read or decoded is not silently lost: the first write after
// such a read keeps it beside the new one as "<name>.invalid", or, when an earlier copy has that
// name, as "<name>.2.invalid", "<name>.3.invalid", …: no kept copy is ever replaced.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace lark {

class JsonFile {
public:
    explicit JsonFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // The parsed file; none when it is missing or not JSON (the latter is remembered).
    std::optional<nlohmann::json> read();
    // For a file that parsed but whose content could not be decoded: keep it at the next write.
    void markInvalid() { keepInvalid_ = true; }

    // Writes the text whole and atomically, creating the folder (private to the user) when it is
    // missing. False on failure; the old file is then untouched.
    bool write(const std::string& text);
    // Compact JSON, as written by a default encoder.
    bool write(const nlohmann::json& value) { return write(value.dump()); }

private:
    std::filesystem::path path_;
    bool keepInvalid_ = false;
};

// Writes `text` to `path` atomically (temporary file in the same folder, flushed, renamed over
// the target). The folder must exist. False on failure, leaving no temporary file behind.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text);

// What an atomic write does when a file of the target's name exists.
enum class ExistingFile { replace, keep };

// The same write, telling why it failed. With ExistingFile::keep an existing file (or link, or
// folder) of that name is never replaced, also one that appears while the text is written: the
// result is then std::errc::file_exists. The temporary file is private to the user (mode 0600).
std::error_code writeFileAtomically(const std::filesystem::path& path, const std::string& text,
                                    ExistingFile existing);

}  // namespace lark
