#include "base/JsonFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/AppFolders.hpp"

namespace lark {

std::optional<nlohmann::json> JsonFile::read() {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return std::nullopt;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        keepInvalid_ = true;
        return std::nullopt;
    }
    std::string text;
    try {
        // the stream buffer throws on a read error (a folder at the path, an I/O error)
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        keepInvalid_ = true;
        return std::nullopt;
    }
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || in.bad()) {
        keepInvalid_ = true;
        return std::nullopt;
    }
    return parsed;
}

namespace {

// The most kept copies of one file ("<name>.invalid", "<name>.2.invalid", …).
constexpr int mostKeptCopies = 9999;

// Moves the file to the first free name of a kept copy; never replaces an earlier copy.
bool keepAsInvalid(const std::filesystem::path& path) {
    for (int number = 1; number <= mostKeptCopies; ++number) {
        auto kept = path;
        kept += number == 1 ? std::string(".invalid") : "." + std::to_string(number) + ".invalid";
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) return false;
    }
    return false;
}

}  // namespace

bool JsonFile::write(const std::string& text) {
    if (!folders::createPrivateFolder(path_.parent_path())) return false;
    if (keepInvalid_) {
        std::error_code ec;
        if (std::filesystem::exists(path_, ec) && !keepAsInvalid(path_)) {
            return false;  // keep the old file rather than lose it
        }
        keepInvalid_ = false;
    }
    return writeFileAtomically(path_, text);
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& text) {
    return !writeFileAtomically(path, text, ExistingFile::replace);
}

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Moves the finished temporary file to `path` without replacing what is there.
std::error_code moveWithoutReplacing(const std::string& temporary, const std::filesystem::path& path) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    // A file system without the exclusive rename: a hard link is just as exclusive.
    if (::link(temporary.c_str(), path.c_str()) != 0) return lastError();
    ::unlink(temporary.c_str());
    return {};
}

}  // namespace

std::error_code writeFileAtomically(const std::filesystem::path& path, const std::string& text,
                                    ExistingFile existing) {
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return lastError();
    const char* data = text.data();
    std::size_t left = text.size();
    std::error_code error;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = lastError();
    if (::close(fd) != 0 && !error) error = lastError();
    if (!error) {
        if (existing == ExistingFile::keep) {
            error = moveWithoutReplacing(tmpl, path);
        } else if (std::rename(tmpl.c_str(), path.c_str()) != 0) {
            error = lastError();
        }
    }
    if (error) ::unlink(tmpl.c_str());
    return error;
}

}  // namespace lark
