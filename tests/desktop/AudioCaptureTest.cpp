// The recorder and the system-audio capture against a real PulseAudio server: scripts/test starts
// one with a virtual microphone (fed through the "mic_feed" sink) and a default sink whose monitor
// is the system audio. Each test plays speech into one or both and measures how well the
// recording matches it.

#include <gtest/gtest.h>

#include <QProcess>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/AudioRecorder.hpp"
#include "dictation/SourceLevelDiarizer.hpp"
#include "dictation/SystemAudioCapture.hpp"
#include "platform/linux/PulseAudioInput.hpp"
#include "platform/linux/PulseSystemAudioSource.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/SoundFixtures.hpp"

using namespace lark;
using lark::testing::bestMatch;
using lark::testing::Match;
using lark::testing::Child;
using Clock = std::chrono::steady_clock;

namespace {

struct Sounds {
    lark::testing::ScratchFolder folder;
    lark::testing::Speech first = lark::testing::makeSpeech(
        folder, "first", "The quarterly numbers look good and the launch stays on schedule.");
    lark::testing::Speech second = lark::testing::makeSpeech(
        folder, "second", "Seven purple elephants danced quietly across the frozen river.",
        "en+f3");
};

Sounds& sounds() {
    static Sounds s;
    return s;
}

std::vector<std::string> play(const lark::testing::Speech& speech, const char* sink = nullptr) {
    std::vector<std::string> args{"paplay"};
    if (sink) args.push_back(std::string("--device=") + sink);
    args.push_back(speech.wav.string());
    return args;
}

struct Desktop : ::testing::Test {
    void SetUp() override {
        // The services belong to the test run: their absence is a failure, not a skip.
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
            << "no PulseAudio server: run through scripts/test or source the services' env.sh";
    }

    // Lets the capture run on until it has taken in what was played, and a little more.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

    static double seconds(Clock::duration d) {
        return std::chrono::duration<double>(d).count();
    }

    linux_::PulseAudioInput mic;
    AudioRecorder recorder{mic};
};

constexpr long maxDelay = 2 * 16000;  // how late the speech may begin in a recording

}  // namespace

TEST_F(Desktop, RecordsTheMicrophoneAsSixteenKilohertzMono) {
    std::atomic<float> loudest{0};
    recorder.setLevelHandler([&](float level) {
        if (level > loudest) loudest = level;
    });
    ASSERT_TRUE(mic.available());
    // A real sound server on a busy machine can start the playback late: one more try before
    // the recording counts as wrong.
    std::vector<float> samples;
    double elapsed = 0;
    Match match{-2, 0};
    for (int attempt = 0; attempt < 2 && match.correlation < 0.9; ++attempt) {
        const auto began = Clock::now();
        const auto session = recorder.start();
        ASSERT_EQ(Child(play(sounds().first, "mic_feed")).wait(), 0);
        settle();
        samples = recorder.stop(session);
        elapsed = seconds(Clock::now() - began);
        match = bestMatch(sounds().first.reference, samples, 0, maxDelay);
    }

    // A second of recording is a second of samples.
    EXPECT_NEAR(double(samples.size()) / 16000, elapsed, 0.5);
    EXPECT_GE(match.correlation, 0.9) << "at lag " << match.lag;
    EXPECT_GT(loudest.load(), 0.05f);
}

TEST_F(Desktop, RecordsWhatTheComputerPlays) {
    linux_::PulseSystemAudioSource monitor;
    ASSERT_TRUE(monitor.available());
    runtime::TestLoop loop;
    SystemAudioCapture system(monitor, loop.pool());
    system.onSamples = [this](std::span<const float> s) { recorder.appendSystemAudio(s); };
    system.onStopped = [this] { recorder.endSystemAudio(); };

    const auto session = recorder.start();
    loop.run(system.start());
    ASSERT_EQ(Child(play(sounds().first)).wait(), 0);
    settle();
    system.stop();
    const auto samples = recorder.stop(session);

    const auto match = bestMatch(sounds().first.reference, samples, 0, maxDelay);
    EXPECT_GE(match.correlation, 0.9) << "at lag " << match.lag;
}

TEST_F(Desktop, AMeetingMixesMicrophoneAndSystemAudioOnOneTimeline) {
    linux_::PulseSystemAudioSource monitor;
    runtime::TestLoop loop;
    SystemAudioCapture system(monitor, loop.pool());
    system.onSamples = [this](std::span<const float> s) { recorder.appendSystemAudio(s); };
    system.onStopped = [this] { recorder.endSystemAudio(); };

    const auto began = Clock::now();
    const auto meeting = recorder.start();
    loop.run(system.start());
    std::vector<float> dictated;
    {
        Child voice(play(sounds().first, "mic_feed"));
        Child computer(play(sounds().second));
        // A dictation in the middle of the meeting takes its own samples and leaves the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto dictation = recorder.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        dictated = recorder.stop(dictation);
        ASSERT_EQ(voice.wait(), 0);
        ASSERT_EQ(computer.wait(), 0);
    }
    settle();
    system.stop();
    const auto samples = recorder.stop(meeting);
    const double elapsed = seconds(Clock::now() - began);

    // Both sources in one recording as long as the meeting, not one after the other.
    EXPECT_NEAR(double(samples.size()) / 16000, elapsed, 0.5);
    EXPECT_GE(bestMatch(sounds().first.reference, samples, 0, maxDelay).correlation, 0.45);
    EXPECT_GE(bestMatch(sounds().second.reference, samples, 0, maxDelay).correlation, 0.45);
    EXPECT_NEAR(double(dictated.size()) / 16000, 1.0, 0.3);
}

namespace {

constexpr std::size_t frameSamples = SampleTimeline::samplesPerFrame;

// The level of each frame of a recording of `frames` frames that holds `reference` from `lag`
// on.
std::vector<float> frameLevels(const std::vector<float>& reference, long lag, std::size_t frames) {
    std::vector<double> energy(frames, 0.0);
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const long at = static_cast<long>(i) + lag;
        if (at < 0 || static_cast<std::size_t>(at) / frameSamples >= frames) continue;
        energy[static_cast<std::size_t>(at) / frameSamples] += double(reference[i]) * reference[i];
    }
    std::vector<float> levels(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        levels[f] = static_cast<float>(std::sqrt(energy[f] / frameSamples));
    }
    return levels;
}

double pearson(const std::vector<float>& a, const std::vector<float>& b) {
    const auto n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ma += a[i] / n, mb += b[i] / n;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The share of the track's energy that lies in frames where `sounding` is audible and `quiet` is
// not (each above a hundredth of its loudest frame).
double shareWhereOnly(const std::vector<float>& track, const std::vector<float>& sounding,
                      const std::vector<float>& quiet) {
    const auto audible = [](const std::vector<float>& t) {
        const float loudest = t.empty() ? 0.0f : *std::max_element(t.begin(), t.end());
        return [&t, loudest](std::size_t f) { return t[f] > loudest / 100; };
    };
    const auto sounds = audible(sounding);
    const auto silent = audible(quiet);
    double inside = 0, all = 0;
    for (std::size_t f = 0; f < track.size(); ++f) {
        all += double(track[f]) * track[f];
        if (sounds(f) && !silent(f)) inside += double(track[f]) * track[f];
    }
    return all > 0 ? inside / all : 0;
}

}  // namespace

// The user speaks into the microphone, then the computer plays the other side of a call: the
// meeting's levels follow each source's own sound frame by frame, neither holds the other, and
// the diariser gives each voice its side.
TEST_F(Desktop, AMeetingKeepsTheLevelsOfEachSourceApart) {
    test::ScopedLocale english("en_US.UTF-8");
    linux_::PulseSystemAudioSource monitor;
    runtime::TestLoop loop;
    SystemAudioCapture system(monitor, loop.pool());
    system.onSamples = [this](std::span<const float> s) { recorder.appendSystemAudio(s); };
    system.onStopped = [this] { recorder.endSystemAudio(); };

    const auto meeting = recorder.start();
    loop.run(system.start());
    ASSERT_EQ(Child(play(sounds().first, "mic_feed")).wait(), 0);  // the user
    ASSERT_EQ(Child(play(sounds().second)).wait(), 0);             // then the call
    settle();
    system.stop();
    const auto recorded = recorder.stopWithLevels(meeting);
    const auto& samples = recorded.samples;
    const auto& levels = recorded.levels;

    const auto frames = (samples.size() + frameSamples - 1) / frameSamples;
    ASSERT_EQ(levels.microphone.size(), frames);
    ASSERT_EQ(levels.systemAudio.size(), frames);
    const auto& voice = sounds().first.reference;
    const auto& call = sounds().second.reference;
    const auto user = bestMatch(voice, samples, 0, maxDelay);
    const long userEnd = user.lag + static_cast<long>(voice.size());
    // The call is played once the voice's player has ended, and starts once its own player is up,
    // which takes longer the busier the machine is. On the timeline the two sources stand only as
    // close as their blocks arrive, though (within maxLag of each other), and the call often
    // follows the end of the voice's recording (0.3 s of silence) within a hundredth of a second:
    // so the call may begin a little before the voice's end.
    constexpr long skew = static_cast<long>(SampleTimeline::maxLag);
    const long lastLag = static_cast<long>(samples.size()) - static_cast<long>(call.size());
    const auto others = bestMatch(call, samples, userEnd - skew, std::max(userEnd - skew, lastLag));
    ASSERT_GE(user.correlation, 0.9);
    ASSERT_GE(others.correlation, 0.9) << "at lag " << others.lag << ", the voice ending at " << userEnd;

    const auto voiceTrack = frameLevels(voice, user.lag, frames);
    const auto callTrack = frameLevels(call, others.lag, frames);
    EXPECT_GE(pearson(levels.microphone, voiceTrack), 0.95);
    EXPECT_GE(pearson(levels.systemAudio, callTrack), 0.95);
    // Where only one of them sounds, the other source's level holds nothing of it.
    EXPECT_LT(shareWhereOnly(levels.microphone, callTrack, voiceTrack), 0.01);
    EXPECT_LT(shareWhereOnly(levels.systemAudio, voiceTrack, callTrack), 0.01);
    const auto frameOf = [](long sample) {
        return static_cast<std::size_t>(std::max(0L, sample)) / frameSamples;
    };
    const auto othersEnd = others.lag + static_cast<long>(call.size());

    // Each voice's side, within the span it was played in.
    const auto timeline = SourceLevelDiarizer::timeline(levels);
    ASSERT_EQ(timeline.speakers.size(), 2u);
    const auto within = [&](const platform::DiarizedSpeaker& speaker, long from, long to) {
        SCOPED_TRACE(speaker.name.value_or("?"));
        ASSERT_FALSE(speaker.segments.empty());
        const auto slack = static_cast<std::int64_t>(frameOf(8000));  // half a second
        EXPECT_GE(speaker.segments.front().startFrame + slack, std::int64_t(frameOf(from)));
        EXPECT_LE(speaker.segments.back().endFrame, std::int64_t(frameOf(to)) + slack);
    };
    EXPECT_EQ(timeline.speakers[0].name, "Me");
    within(timeline.speakers[0], user.lag, userEnd);
    EXPECT_EQ(timeline.speakers[1].name, "Others");
    within(timeline.speakers[1], others.lag, othersEnd);
}

// --- a sound server of the test's own, to take away what a recording depends on ----------------

namespace {

// A PulseAudio server only this test talks to (the shared one serves tests running beside it):
// an output device, and a microphone that can be unplugged (its module unloaded).
class PrivateSoundServer {
public:
    PrivateSoundServer() {
        const auto runtime = folder_ / "xdg";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        socket_ = (folder_ / "native").string();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        env.insert("HOME", QString::fromStdString(folder_.path().string()));
        env.remove("DISPLAY");  // no bus of its own either: the shared server holds the bus name
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("PULSE_SERVER");
        daemon_.setProcessEnvironment(env);
        daemon_.setProgram("pulseaudio");
        daemon_.setArguments({"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                              "--use-pid-file=no", "--system=no",
                              QString::fromStdString("--log-target=file:" + (folder_ / "pulse.log").string()),
                              "-L", QString::fromStdString("module-native-protocol-unix socket=" + socket_),
                              "-L", "module-null-sink sink_name=speakers norewinds=1",
                              "-L", "module-null-sink sink_name=feed norewinds=1"});
        daemon_.start();
        daemon_.waitForStarted(5000);
        for (int i = 0; i < 200 && !answers(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~PrivateSoundServer() { kill(); }

    std::string address() const { return "unix:" + socket_; }
    // What the server said about itself, for a failure message.
    std::string log() const {
        std::ifstream in(folder_ / "pulse.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) +
               daemon_.readAllStandardError().toStdString();
    }
    bool answers() { return pactl({"info"}).has_value(); }

    // Plugs a microphone in and makes it the default; its module, for unplugging it.
    std::optional<std::string> plugMicrophone() {
        auto module = pactl({"load-module", "module-remap-source", "master=feed.monitor",
                             "source_name=private_mic"});
        if (!module || !pactl({"set-default-source", "private_mic"})) return std::nullopt;
        return module;
    }
    bool unplug(const std::string& module) { return pactl({"unload-module", QString::fromStdString(module)}).has_value(); }

    void kill() {
        if (daemon_.state() == QProcess::NotRunning) return;
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }

private:
    // What pactl printed, or none when it failed.
    std::optional<std::string> pactl(const QStringList& args) {
        QProcess p;
        p.start("pactl", QStringList{"-s", QString::fromStdString(address())} + args);
        if (!p.waitForFinished(5000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            return std::nullopt;
        }
        return p.readAllStandardOutput().trimmed().toStdString();
    }

    lark::testing::ScratchFolder folder_;
    std::string socket_;
    mutable QProcess daemon_;
};

// What the recorder's failure handler heard.
struct FailureWatch {
    std::mutex mutex;
    std::vector<std::string> reasons;
    void operator()(const std::string& reason) {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return reasons.size();
    }
};

template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

// The microphone unplugged, then the server gone, each during a recording: the recorder hears of
// it at once, keeps what was recorded, and records nothing from any other device (the server
// would otherwise move the stream to the speakers' monitor).
TEST(SoundServerFaults, ALostMicrophoneOrServerEndsTheRecordingAndKeepsWhatItHas) {
    test::qtApplication(test::QtDisplay::desktop);  // the first call decides, for every test here
    PrivateSoundServer server;
    ASSERT_TRUE(server.answers()) << "the private sound server did not start: " << server.log();
    lark::testing::ScopedEnvironment pointed{"PULSE_SERVER", server.address()};
    linux_::PulseAudioInput mic;
    AudioRecorder recorder{mic};
    auto failures = std::make_shared<FailureWatch>();
    recorder.setFailureHandler([failures](const std::string& reason) { (*failures)(reason); });

    for (const bool killServer : {false, true}) {
        SCOPED_TRACE(killServer ? "the server killed" : "the microphone unplugged");
        const auto module = server.plugMicrophone();
        ASSERT_TRUE(module.has_value());
        ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return mic.available(); }));
        const auto before = failures->count();
        const auto session = recorder.start();
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return recorder.count(session) >= 8000; }))
            << "the recording did not start";

        if (killServer) {
            server.kill();
        } else {
            ASSERT_TRUE(server.unplug(*module));
        }
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return failures->count() > before; }))
            << "the recorder was not told";
        const auto recorded = recorder.count(session);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(recorder.count(session), recorded) << "it went on recording another device";
        const auto samples = recorder.stop(session);
        EXPECT_GE(samples.size(), 8000u);
        EXPECT_EQ(samples.size(), recorded);
    }
    EXPECT_EQ(failures->count(), 2u);
    EXPECT_FALSE(within(std::chrono::seconds(3), [&] { return mic.available(); }));
}

// A sound server that takes the connection and never answers: asking whether it is there and
// starting the microphone return at once; the start fails later, through the failure handler.
TEST(SoundServerFaults, AStalledServerBlocksNoCaller) {
    lark::testing::ScratchFolder folder;
    const auto path = (folder / "stalled").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    lark::testing::ScopedEnvironment pointed{"PULSE_SERVER", "unix:" + path};

    linux_::PulseAudioInput mic;
    auto began = Clock::now();
    mic.available();
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));  // not the server's 3 s

    auto failures = std::make_shared<FailureWatch>();
    began = Clock::now();
    std::unique_ptr<platform::AudioStream> stream;
    try {
        stream = mic.start([](std::span<const float>) {},
                           [failures](const std::string& reason) { (*failures)(reason); });
    } catch (const platform::AudioCaptureError&) {
        // known at once that nothing answers: as good
    }
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));  // not the server's 3 s
    if (stream) {
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return failures->count() == 1; }));
        stream->stop();
    }
    ::close(listener);
}
