/*
 * Checks that the decoder turns sound and video files into samples that match the speech they were
 * made from, and that files it cannot use end in the right kind of MediaError. The main inputs are
 * made by ffmpeg and sox on the first call of fixtures(), and later tests add their own files to
 * the same folder. Lossy formats shift and alter samples, so results are compared by correlation
 * over a range of lags; only the temporary WAV is compared bit for bit. The last tests go through
 * the core's file functions and count the files left behind.
 */
#include "platform/linux/FfmpegMediaDecoder.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <fstream>
#include <memory>
#include <random>

#include "dictation/MediaFiles.hpp"
#include "dictation/TemporaryFiles.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SoundFixtures.hpp"

using namespace lark;
using lark::testing::bestMatch;
using lark::testing::mustRun;
using Kind = platform::MediaError::Kind;

namespace {

// Made once for the suite: speech, and the same speech in every supported container.
struct Fixtures {
    lark::testing::ScratchFolder folder;
    lark::testing::Speech speech;

    Fixtures() {
        speech = lark::testing::makeSpeech(folder, "speech",
                                           "Meeting notes. The budget is approved for next year.");
        const auto wav = speech.wav.string();
        // One run of each tool per kind of input: every output of a run is one fixture.
        mustRun({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", wav,
                 "-c:a", "libmp3lame", at("speech.mp3"),
                 "-c:a", "aac", at("speech.m4a"),
                 "-c:a", "aac", "-f", "adts", at("speech.aac"),
                 "-c:a", "flac", at("speech.flac"),
                 at("speech.aiff"),
                 at("speech.caf"),
                 "-ar", "48000", "-ac", "2", at("stereo48.wav")});
        // An mp3 written by another tool than ffmpeg, so the decoder also meets a file that ffmpeg
        // did not lay out.
        mustRun({"sox", wav, at("sox.mp3")});
        // Input 0 is a test picture without an end and input 1 the speech. The first two outputs
        // stop with the speech through -shortest; the silent one has no sound to stop it and needs
        // -t 2.
        mustRun({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                 "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-i", wav,
                 "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-shortest",
                 at("clip.mp4"),
                 "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-shortest",
                 at("camera.mov"),
                 "-map", "0:v", "-t", "2", "-c:v", "mpeg4", at("silent.mp4")});

        std::ofstream(folder / "notes.mp3") << "These are not sounds, only words in a text file.\n";
        // Lists that, opened by a demuxer that follows them, would read another file.
        std::ofstream(folder / "playlist.mp3")
            << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
               "#EXTINF:5.0,\n"
            << (folder / "secret.wav").string() << "\n#EXT-X-ENDLIST\n";
        std::ofstream(folder / "concat.mp3")
            << "ffconcat version 1.0\nfile '" << (folder / "secret.wav").string() << "'\n";
        // The file both lists name is a real recording, so following a list would succeed and be
        // noticed. It is a copy because other tests open speech.wav itself.
        std::filesystem::copy_file(speech.wav, folder / "secret.wav");
    }
    std::string at(const std::string& name) const { return (folder / name).string(); }
};

// Built on the first call and then kept until the program ends, so the tools run once for all
// tests.
Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

// Uses a new decoder for each file and an empty cancel token, so nothing carries over between
// calls.
std::vector<float> decoded(const std::filesystem::path& file) {
    linux_::FfmpegMediaDecoder decoder;
    std::vector<float> samples;
    decoder.decode(file, samples, {});
    return samples;
}

// Other exceptions pass through to the test. If nothing is thrown, the failure is recorded and
// writeFailed returned, a kind that no caller here expects.
Kind failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const platform::MediaError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no MediaError";
    return Kind::writeFailed;
}

// Watches a file for being opened.
class OpenWatch {
public:
    // The watch is added to fd_, which must therefore stay declared before watch_: members are
    // initialised in the order of their declaration.
    explicit OpenWatch(const std::filesystem::path& file)
        : fd_(inotify_init1(IN_NONBLOCK)), watch_(inotify_add_watch(fd_, file.c_str(), IN_OPEN)) {}
    ~OpenWatch() { close(fd_); }
    bool opened() const {
        alignas(inotify_event) char buffer[4096];
        // The descriptor does not block, so without an event the read fails at once and the answer
        // is false. A successful read uses up the events, so a second call reports only later
        // opens.
        return read(fd_, buffer, sizeof buffer) > 0;
    }
    bool watching() const { return fd_ >= 0 && watch_ >= 0; }

private:
    int fd_;
    int watch_;
};

}  // namespace

TEST(FfmpegMediaDecoder, DecodesEverySupportedFormatToItsSound) {
    const auto& f = fixtures();
    const auto& reference = f.speech.reference;
    // AAC and mp3 frames carry up to a frame of priming or padding at the ends.
    const std::vector<std::pair<std::string, double>> cases{
        {"speech.wav", 0.999},  {"stereo48.wav", 0.99}, {"speech.flac", 0.999},
        {"speech.aiff", 0.999}, {"speech.caf", 0.999},  {"speech.mp3", 0.98},
        {"sox.mp3", 0.97},      {"speech.m4a", 0.98},   {"speech.aac", 0.98},
    };
    // The lower bounds allow for lossy coding and, for the 48 kHz stereo file, for resampling and
    // mixing down. At 16 kHz the lag range of 1600 samples is 0.1 s either way, and the length may
    // differ by 2048 samples, two AAC frames of 1024.
    for (const auto& [name, wanted] : cases) {
        SCOPED_TRACE(name);
        const auto samples = decoded(f.folder / name);
        EXPECT_NEAR(double(samples.size()), double(reference.size()), 2048.0);
        const auto match = bestMatch(reference, samples, -1600, 1600);
        EXPECT_GE(match.correlation, wanted) << "at lag " << match.lag;
    }
}

TEST(FfmpegMediaDecoder, ExportsAVideosSoundTrackByCopyingIt) {
    const auto& f = fixtures();
    linux_::FfmpegMediaDecoder decoder;
    // AAC goes into an M4A as it is; PCM (as cameras record it) into the QuickTime form.
    for (const auto* name : {"clip.mp4", "camera.mov"}) {
        SCOPED_TRACE(name);
        const auto track = f.folder / (std::string(name) + ".m4a");
        // The target already exists as an empty file when the export starts, so the export has to
        // write over it. Its name ends in .m4a even where the content takes the QuickTime form.
        std::ofstream(track).close();
        decoder.exportAudioTrack(f.folder / name, track, {});
        const auto samples = decoded(track);
        EXPECT_NEAR(double(samples.size()), double(f.speech.reference.size()), 2048.0);
        EXPECT_GE(bestMatch(f.speech.reference, samples, -1600, 1600).correlation, 0.98);
    }
}

TEST(FfmpegMediaDecoder, ReportsWhatIsWrongWithAFile) {
    const auto& f = fixtures();
    linux_::FfmpegMediaDecoder decoder;
    const std::vector<std::pair<std::string, Kind>> cases{
        {"silent.mp4", Kind::noAudioTrack},
        {"notes.mp3", Kind::unsupportedFormat},
        {"missing.wav", Kind::unreadable},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        std::vector<float> samples;
        // A new vector for each case shows that a failed decode hands back no samples.
        EXPECT_EQ(failureOf([&] { decoder.decode(f.folder / name, samples, {}); }), kind);
        EXPECT_TRUE(samples.empty());
    }
    std::ofstream(f.folder / "out.m4a").close();
    EXPECT_EQ(failureOf([&] {
                  decoder.exportAudioTrack(f.folder / "silent.mp4", f.folder / "out.m4a", {});
              }),
              Kind::noAudioTrack);
    // The message names the failure, never the file.
    EXPECT_EQ(std::string(platform::MediaError(Kind::noAudioTrack).what()).find("silent"),
              std::string::npos);
}

namespace {

// A 16-bit PCM WAV file whose header claims what the case says, followed by `dataBytes` bytes of
// quiet sound; `claimedBytes` is the data length its header states.
void writeWav(const std::filesystem::path& file, std::uint32_t rate, std::uint16_t channels,
              std::uint32_t dataBytes, std::uint32_t claimedBytes) {
    std::ofstream out(file, std::ios::binary);
    // The numbers are written in the machine's byte order, which fits WAV only on a little-endian
    // machine.
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint16_t align = std::uint16_t(2 * channels);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36, so 4000
    // claimed bytes give 4036.
    u32(36 + claimedBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(channels);
    u32(rate);
    u32(rate * align);
    u16(align);
    u16(16);
    out.write("data", 4);
    u32(claimedBytes);
    // The bytes run from 0 to 6, so the loudest sample is 6 * 256 + 5 = 1541 of 32767.
    for (std::uint32_t i = 0; i < dataBytes; ++i) out.put(char(i % 7));
}

// The first `keep` bytes of a file (half of it by default), under another name.
void writeCut(const std::filesystem::path& from, const std::filesystem::path& to,
              std::size_t keep = 0) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Zero stands for half the file, so an empty cut cannot be asked for. A larger value must not
    // exceed the file's size, because the write does not check it.
    if (keep == 0) keep = bytes.size() / 2;
    std::ofstream(to, std::ios::binary).write(bytes.data(), std::streamsize(keep));
}

}  // namespace

// Headers that lie, and files cut short: each refused with what is wrong, without decoding (or
// reserving room for) what the header claims.
TEST(FfmpegMediaDecoder, RefusesSoundNoRecordingHasAndFilesCutShort) {
    const auto& f = fixtures();
    writeWav(f.folder / "rate1.wav", 1, 1, 4000, 4000);
    writeWav(f.folder / "rate3000.wav", 3000, 1, 4000, 4000);
    writeWav(f.folder / "rate1M.wav", 1000000, 1, 4000, 4000);
    writeWav(f.folder / "channels0.wav", 16000, 0, 4000, 4000);
    writeWav(f.folder / "channels40.wav", 16000, 40, 4000, 4000);
    // ffmpeg puts the index of an MP4 or M4A at the end unless told otherwise, so the first half
    // holds sound without the table needed to find it.
    writeCut(f.folder / "speech.m4a", f.folder / "cut.m4a");
    writeCut(f.folder / "clip.mp4", f.folder / "cut.mp4");
    // 12 bytes of RIFF header and 24 of format chunk make 36: the format is complete, but the data
    // chunk never begins.
    writeCut(f.folder / "speech.wav", f.folder / "cut-header.wav", 36);  // of its 44 bytes

    linux_::FfmpegMediaDecoder decoder;
    const std::vector<std::pair<std::string, Kind>> cases{
        {"rate1.wav", Kind::unusable},        {"rate3000.wav", Kind::unusable},
        {"rate1M.wav", Kind::unusable},       {"channels0.wav", Kind::unusable},
        {"channels40.wav", Kind::unusable},   {"cut.m4a", Kind::damaged},
        {"cut.mp4", Kind::damaged},           {"cut-header.wav", Kind::damaged},
        {"notes.mp3", Kind::unsupportedFormat},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        std::vector<float> samples;
        EXPECT_EQ(failureOf([&] { decoder.decode(f.folder / name, samples, {}); }), kind);
        // Capacity shows what was reserved even when nothing was decoded; the limit is 1,048,576
        // floats, or 4 MiB.
        EXPECT_LT(samples.capacity(), 1u << 20);
    }
    EXPECT_STREQ(platform::MediaError(Kind::damaged).what(), "The file is damaged or incomplete.");
    EXPECT_EQ(platform::MediaError(Kind::unusable).german(), "Die Datei ist keine verwendbare Audiodatei.");

    // A header that claims four hours over 2000 bytes: what is there decodes, and no more room is
    // taken than the file can hold.
    writeWav(f.folder / "claims-hours.wav", 16000, 1, 2000, 16000 * 2 * 4 * 3600);
    std::vector<float> samples;
    decoder.decode(f.folder / "claims-hours.wav", samples, {});
    EXPECT_EQ(samples.size(), 1000u);
    EXPECT_LT(samples.capacity(), 1u << 20);
}

TEST(FfmpegMediaDecoder, AListDisguisedAsMp3OpensNoOtherFile) {
    const auto& f = fixtures();
    linux_::FfmpegMediaDecoder decoder;
    for (const auto* name : {"playlist.mp3", "concat.mp3"}) {
        SCOPED_TRACE(name);
        OpenWatch watch(f.folder / "secret.wav");
        // A watch that could not be set would also report no opening, and the check below would
        // then prove nothing.
        ASSERT_TRUE(watch.watching());
        std::vector<float> samples;
        EXPECT_THROW(decoder.decode(f.folder / name, samples, {}), platform::MediaError);
        EXPECT_THROW(decoder.exportAudioTrack(f.folder / name, f.folder / "out.m4a", {}),
                     platform::MediaError);
        // One look after both calls covers decoding and exporting, since events wait in the queue
        // until they are read.
        EXPECT_FALSE(watch.opened());
    }
}

TEST(FfmpegMediaDecoder, StopsWhenCancelled) {
    auto state = std::make_shared<runtime::CancelState>();
    // Cancelled before the decoder starts, on a file that otherwise decodes, so the token alone
    // can cause the exception.
    state->cancel();
    linux_::FfmpegMediaDecoder decoder;
    std::vector<float> samples;
    EXPECT_THROW(decoder.decode(fixtures().speech.wav, samples, runtime::CancelToken(state)),
                 runtime::Cancelled);
}

// --- with the core's file functions -----------------------------------------------------------------

namespace {

struct WithPrivateFolder : ::testing::Test {
    lark::testing::ScratchFolder runtimeDir;
    // Declared after the folder, whose path it needs, and so destroyed before it.
    lark::testing::ScopedEnvironment runtimeDirEnv{"XDG_RUNTIME_DIR", runtimeDir.path().string()};
    std::size_t filesLeft() const {
        const auto folder = runtimeDir.path() / "larkscriber";
        // Iterating over a missing folder would throw, and a folder not made yet holds no files.
        if (!std::filesystem::exists(folder)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                      std::filesystem::directory_iterator()));
    }
};

}  // namespace

TEST_F(WithPrivateFolder, ATemporaryWavReadsBackBitExactly) {
    // A fixed seed gives the same samples on each run. The range goes beyond 1 on both sides, so
    // clipping or a detour through integer samples would show.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.5f, 1.5f);
    std::vector<float> samples(40001);
    for (auto& s : samples) s = value(random);
    samples[0] = 0.0f;
    // Equal to 0.0f under ==, which is why the loop below compares bits: a lost sign would
    // otherwise go unseen.
    samples[1] = -0.0f;
    // Below the smallest normal float, about 1.2e-38, so it turns into zero wherever subnormals
    // are flushed.
    samples[2] = 1e-40f;  // subnormal

    const TemporaryFile wav(writeTemporaryWAV(samples, 16000));
    const auto back = decoded(wav.path());
    // Asserted before the loop, which indexes both vectors by the length of one.
    ASSERT_EQ(back.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(samples[i]))
            << "sample " << i;
    }
}

TEST_F(WithPrivateFolder, LoadSamplesDecodesAVideoAndRemovesItsTrack) {
    runtime::TestLoop loop;
    linux_::FfmpegMediaDecoder decoder;
    const auto samples = loop.run(loadSamples(fixtures().folder / "clip.mp4", decoder, loop.pool()));
    EXPECT_GE(bestMatch(fixtures().speech.reference, samples, -1600, 1600).correlation, 0.98);
    EXPECT_EQ(filesLeft(), 0u);

    // The failing path must clean up as well: a video without sound throws and still leaves the
    // private folder empty.
    EXPECT_THROW(loop.run(loadSamples(fixtures().folder / "silent.mp4", decoder, loop.pool())),
                 platform::MediaError);
    EXPECT_EQ(filesLeft(), 0u);
}
