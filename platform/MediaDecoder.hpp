#pragma once
// Audio and video files: decoding a file's sound to the system's samples (16 kHz, mono, 32-bit
// float) and writing a video's sound track to a file of its own.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Cancellation.hpp"

namespace lark::platform {

// A file that cannot be read as sound. The text names the kind of failure, never the file; what()
// is the English text, german() its German counterpart.
class MediaError : public std::runtime_error {
public:
    enum class Kind {
        unreadable,         // the file cannot be opened or read
        unsupportedFormat,  // not in one of the supported formats
        noAudioTrack,       // a media file without sound
        corrupt,            // the sound cannot be decoded
        writeFailed,        // the exported sound track cannot be written
        damaged,            // a supported format, but cut short or broken where it is laid out
        unusable,           // a rate, channel count or length no recording has
    };
    struct Texts {
        std::string_view english;
        std::string_view german;
    };

    explicit MediaError(Kind kind) : std::runtime_error(std::string(texts(kind).english)), kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string_view german() const { return texts(kind_).german; }

    static Texts texts(Kind kind) {
        switch (kind) {
            case Kind::unreadable:
                return {"The file could not be opened.", "Die Datei konnte nicht geöffnet werden."};
            case Kind::unsupportedFormat:
                return {"The file could not be opened because it is not in a supported format.",
                        "Die Datei konnte nicht geöffnet werden, da sie kein unterstütztes Format "
                        "hat."};
            case Kind::noAudioTrack:
                return {"The file has no sound to transcribe.",
                        "Die Datei enthält keinen Ton zum Transkribieren."};
            case Kind::corrupt:
                return {"The file's sound could not be decoded.",
                        "Der Ton der Datei konnte nicht decodiert werden."};
            case Kind::writeFailed:
                return {"The sound track could not be written.",
                        "Die Tonspur konnte nicht geschrieben werden."};
            case Kind::damaged:
                return {"The file is damaged or incomplete.",
                        "Die Datei ist beschädigt oder unvollständig."};
            case Kind::unusable:
                return {"The file is not a usable audio file.",
                        "Die Datei ist keine verwendbare Audiodatei."};
        }
        return texts(Kind::unreadable);
    }

private:
    Kind kind_;
};

class MediaDecoder {
public:
    virtual ~MediaDecoder() = default;

    // Decodes the first sound track of `file` and appends it to `samples` as 16 kHz mono, block
    // by block as it is decoded. Only local files in the supported formats are opened; a file
    // that refers to other files or addresses is refused, and so is sound at a rate or with a
    // channel count no recording has, or longer than a day. Throws MediaError, or Cancelled when
    // `cancel` fires.
    virtual void decode(const std::filesystem::path& file, std::vector<float>& samples,
                        const runtime::CancelToken& cancel) = 0;

    // Writes the sound track of the video `video` into `destination`, an existing empty file that
    // is overwritten, as an M4A file, copying the track without re-encoding it. Throws MediaError
    // (noAudioTrack for a video without sound), or Cancelled.
    virtual void exportAudioTrack(const std::filesystem::path& video,
                                  const std::filesystem::path& destination,
                                  const runtime::CancelToken& cancel) = 0;
};

}  // namespace lark::platform
