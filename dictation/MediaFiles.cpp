/*
 * Picks the media files out of a mix of files and folders, and turns a single file into samples.
 * audioFiles goes through the given paths and hands each folder to collectFolder, which calls
 * itself for subfolders; both apply the same extension test. loadSamples does its work on the pool
 * and chooses by extension between decoding directly and exporting the sound track first.
 */
#include "dictation/MediaFiles.hpp"

#include <algorithm>
#include <system_error>

#include "dictation/TemporaryFiles.hpp"

namespace lark {

namespace fs = std::filesystem;

namespace {

// loadSamples treats every extension outside this set as a video. A new audio format therefore
// belongs both here and in supportedMediaExtensions.
bool isAudioExtension(const std::string& extension) {
    static const std::set<std::string> audio{"mp3", "m4a", "wav", "aac", "caf", "flac", "aiff"};
    return audio.contains(extension);
}

bool isSupported(const fs::path& path) {
    return supportedMediaExtensions().contains(lowerCaseExtension(path));
}

void collectFolder(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;  // the folder cannot be read on: keep what was found
        const auto& entry = *it;
        std::error_code entryError;
        // Looks at the entry itself, not at what a link leads to. A link back to a parent folder
        // is thus not taken for a directory, which would make the recursion endless.
        const auto type = entry.symlink_status(entryError).type();
        if (entryError) continue;
        // Tested before the extension, so a folder named "Trip.mov" is searched rather than listed
        // as a file.
        if (type == fs::file_type::directory) {
            collectFolder(entry.path(), out);
            continue;
        }
        if (!isSupported(entry.path())) continue;
        // A link counts when it leads to a file; a link to a folder is not followed.
        if (type == fs::file_type::symlink) {
            const auto target = fs::status(entry.path(), entryError).type();
            if (entryError || target == fs::file_type::directory ||
                target == fs::file_type::not_found) {
                continue;
            }
        }
        out.push_back(entry.path());
    }
}

}  // namespace

const std::set<std::string>& supportedMediaExtensions() {
    static const std::set<std::string> extensions{"mp3",  "m4a",  "wav", "aac", "caf",
                                                  "flac", "aiff", "mp4", "mov", "m4v"};
    return extensions;
}

std::string lowerCaseExtension(const fs::path& path) {
    // Only the last extension counts: "Talk.old.MP3" gives "mp3". A name such as ".mp3" has no
    // extension and gives "".
    auto extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
        // Changes ASCII letters only, whatever the locale, and leaves the bytes of other
        // characters intact.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return extension;
}

std::vector<fs::path> audioFiles(const std::vector<fs::path>& paths) {
    std::vector<fs::path> result;
    for (const auto& path : paths) {
        std::error_code ec;
        // Follows links, unlike the search inside folders: a link to a folder that is itself among
        // `paths` is searched.
        const auto type = fs::status(path, ec).type();
        if (ec || type == fs::file_type::not_found) continue;
        if (type == fs::file_type::directory) {
            collectFolder(path, result);
        } else if (isSupported(path)) {
            result.push_back(path);
        }
    }
    return result;
}

// The path is copied, but the decoder and the pool are held by reference and must outlive the
// task.
runtime::Task<std::vector<float>> loadSamples(fs::path file, platform::MediaDecoder& decoder,
                                              runtime::Executor& pool) {
    // A named job: g++ 12 destroys a by-value capture of a temporary lambda in a co_await twice.
    auto job = [file, &decoder](const runtime::CancelToken& cancel) {
        std::vector<float> samples;
        if (isAudioExtension(lowerCaseExtension(file))) {
            decoder.decode(file, samples, cancel);
            return samples;
        }
        // A video: its sound track goes to a private M4A file, which goes once it has been read.
        const TemporaryFile track(createTemporaryFile(".m4a"));
        // `track` lives until this scope ends, so its clean-up also runs when the export or the
        // decoding throws.
        decoder.exportAudioTrack(file, track.path(), cancel);
        decoder.decode(track.path(), samples, cancel);
        return samples;
    };
    co_return co_await pool.run(std::move(job));
}

}  // namespace lark
