/*
 * Makes a private folder, creates uniquely named files in it and writes recordings there as WAV.
 * Both public creators go through one helper, which gets the folder anew on each call, so a folder
 * removed meanwhile comes back. Failures are thrown, and a file that could not be closed or filled
 * is removed first. On success the file stays until someone deletes it, which TemporaryFile does
 * in its destructor.
 */
#include "dictation/TemporaryFiles.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/Uuid.hpp"

namespace lark {

namespace fs = std::filesystem;

namespace {

// A relative value is passed over because it would depend on the working directory. The error_code
// overload makes a failed lookup count as "no such folder" instead of throwing.
fs::path folderLocation() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtimeDir && *runtimeDir && fs::path(runtimeDir).is_absolute() &&
        fs::is_directory(runtimeDir, ec)) {
        return fs::path(runtimeDir) / "larkscriber";
    }
    // The shared temporary folder: a name of this process's own that nobody else can guess.
    static const std::string token = Uuid::random().text();
    // The token is static, so every call in this process names the same folder.
    return fs::temp_directory_path() / ("larkscriber-" + token);
}

}  // namespace

fs::path privateTemporaryFolder() {
    // Lets one thread at a time make, check and restrict the folder.
    static std::mutex mutex;
    std::lock_guard guard(mutex);
    const auto folder = folderLocation();
    std::error_code ec;
    // A directory that already exists is no error here, and neither is a link to one, which is why
    // the type is checked next without following links.
    fs::create_directory(folder, ec);
    if (ec) throw fs::filesystem_error("cannot make the temporary folder", folder, ec);
    // Never a link to somewhere else; and private, which also fails for another user's folder.
    if (fs::symlink_status(folder).type() != fs::file_type::directory) {
        throw fs::filesystem_error("the temporary folder is not a folder", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    // Replaces whatever mode an existing folder had, and comes after the link check because
    // permissions() follows links.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

namespace {

// A plain pair without a destructor: whoever receives it must close the handle, and remove the
// file if it is not to be kept.
struct NewFile {
    fs::path path;
    std::FILE* file;
};

// Creates the file exclusively ("x": it fails rather than open what is already there).
NewFile openNewTemporaryFile(std::string_view extension) {
    const auto folder = privateTemporaryFolder();
    // Only a name that already exists leads to another try with a new UUID; any other error is
    // thrown at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = folder / ("larkscriber-" + Uuid::random().text() + std::string(extension));
        errno = 0;
        if (std::FILE* file = std::fopen(path.c_str(), "wbx")) {
            std::error_code ec;
            // Done before any content is written. Under a umask of 022 fopen leaves 0644, and this
            // narrows it to 0600.
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace, ec);
            if (ec) {
                std::fclose(file);
                fs::remove(path, ec);
                throw std::system_error(ec, "cannot make a temporary file private");
            }
            return {std::move(path), file};
        }
        if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create a temporary file");
        }
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "cannot create a temporary file");
}

// Lowest byte first whatever the host's order: 18 in 4 bytes becomes 12 00 00 00 in hex. `bytes`
// may be at most 4, since a 32-bit value cannot be shifted by 32.
void putLE(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Copies four characters and leaves out the literal's closing zero.
void putTag(std::vector<unsigned char>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

}  // namespace

fs::path createTemporaryFile(std::string_view extension) {
    auto created = openNewTemporaryFile(extension);
    if (std::fclose(created.file) != 0) {
        // Saved first, because removing the file may change errno.
        const int error = errno;
        std::error_code ignored;
        fs::remove(created.path, ignored);
        throw std::system_error(error, std::generic_category(), "cannot create a temporary file");
    }
    return created.path;
}

fs::path writeTemporaryWAV(std::span<const float> samples, int sampleRate) {
    // IEEE-float WAV: the "fmt " chunk with an empty extension, the "fact" chunk that non-PCM
    // formats carry, then the samples, all little-endian.
    constexpr std::uint64_t headerBytes = 4 + (8 + 18) + (8 + 4) + 8;
    // Counted in 64 bits so that the size check below sees the true sum. headerBytes is 50, not
    // the full 58, because a RIFF size leaves out its own tag and size field.
    const std::uint64_t dataBytes = std::uint64_t{samples.size()} * 4;
    // The upper limit keeps rate * 4, the bytes per second, within range. Both checks come before
    // the file is created, so a refusal leaves nothing to remove.
    if (sampleRate <= 0 || sampleRate > std::numeric_limits<int>::max() / 4) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "no WAV file at that sample rate");
    }
    // The sizes are 32-bit fields, so at most 1073741811 samples fit, about 18.6 hours at 16 kHz.
    if (headerBytes + dataBytes > std::numeric_limits<std::uint32_t>::max()) {
        throw std::system_error(std::make_error_code(std::errc::file_too_large),
                                "the recording is too long for a WAV file");
    }
    std::vector<unsigned char> header;
    putTag(header, "RIFF");
    // For 16000 samples: 64000 bytes of data, 64050 here, and a file of 64058 bytes. No samples
    // give 50 and a file with only a header.
    putLE(header, static_cast<std::uint32_t>(headerBytes + dataBytes), 4);
    putTag(header, "WAVE");
    putTag(header, "fmt ");
    putLE(header, 18, 4);
    putLE(header, 3, 2);  // IEEE float
    putLE(header, 1, 2);  // one channel
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    putLE(header, rate, 4);
    putLE(header, rate * 4, 4);        // bytes per second
    putLE(header, 4, 2);               // bytes per frame
    putLE(header, 32, 2);              // bits per sample
    putLE(header, 0, 2);               // no extension
    putTag(header, "fact");
    putLE(header, 4, 4);
    putLE(header, static_cast<std::uint32_t>(samples.size()), 4);
    putTag(header, "data");
    putLE(header, static_cast<std::uint32_t>(dataBytes), 4);

    auto created = openNewTemporaryFile(".wav");
    bool written = std::fwrite(header.data(), 1, header.size(), created.file) == header.size();
    if constexpr (std::endian::native == std::endian::little) {
        // Memory already has the file's byte order here, so the samples go out without a copy.
        written = written && std::fwrite(samples.data(), sizeof(float), samples.size(),
                                         created.file) == samples.size();
    } else {
        std::vector<unsigned char> data;
        data.reserve(static_cast<std::size_t>(dataBytes));
        for (const float s : samples) putLE(data, std::bit_cast<std::uint32_t>(s), 4);
        written = written && std::fwrite(data.data(), 1, data.size(), created.file) == data.size();
    }
    // Taken before fclose, which may overwrite errno.
    const int writeError = errno;
    // Runs after a failed write too, so the handle is released. Its result counts because buffered
    // bytes may reach the disk only now.
    const bool closed = std::fclose(created.file) == 0;
    if (!written || !closed) {
        const int error = !written ? writeError : errno;
        std::error_code ignored;
        fs::remove(created.path, ignored);
        // A failure that left errno at zero is reported as EIO, so the exception never carries a
        // success code.
        throw std::system_error(error ? error : EIO, std::generic_category(),
                                "the recording could not be written to a temporary file");
    }
    return created.path;
}

TemporaryFile::~TemporaryFile() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing on a failed removal. Only the
    // file goes; the folder stays for the others.
    if (!path_.empty()) fs::remove(path_, ignored);
}

}  // namespace lark
