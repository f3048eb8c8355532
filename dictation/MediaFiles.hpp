#pragma once
// The files the file queue transcribes: which extensions count, finding them among dropped files
// and folders, and decoding one to 16 kHz mono samples.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/MediaDecoder.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Task.hpp"

namespace lark {

// "mp3", "m4a", "wav", "aac", "caf", "flac", "aiff" (decoded directly) and "mp4", "mov", "m4v"
// (videos, whose sound track is exported first). Lower case.
const std::set<std::string>& supportedMediaExtensions();

// The path's extension without its dot, in lower case ("" when it has none).
std::string lowerCaseExtension(const std::filesystem::path& path);

// The supported files among `paths`, each folder replaced by the supported files inside it, found
// recursively (hidden ones included) in the order the folder lists them. Paths that do not exist
// are skipped; links to folders inside a folder are not followed; entries that cannot be read are
// passed over. Nothing is sorted or de-duplicated.
std::vector<std::filesystem::path> audioFiles(const std::vector<std::filesystem::path>& paths);

// The file's sound as 16 kHz mono samples, decoded on `pool`. A video's sound track is first
// exported to a temporary M4A file, which is removed once it has been decoded. Throws the
// decoder's MediaError, or a temporary-file error.
runtime::Task<std::vector<float>> loadSamples(std::filesystem::path file,
                                              platform::MediaDecoder& decoder,
                                              runtime::Executor& pool);

}  // namespace lark
