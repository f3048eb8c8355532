// One pass of the live dictation loop's own work, without the speech engine: the snapshot of the
// samples after the cursor, the speech check and the cut search. The recording before the cursor
// is already committed, so the cost must stay flat however long the recording grows (the
// argument is the recording's length in minutes; 5 s lie after the cursor).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dictation/AudioRecorder.hpp"
#include "dictation/DictationSession.hpp"
#include "platform/fake/FakeAudioInput.hpp"

namespace {

constexpr std::size_t rate = 16000;

void BM_LiveLoopPass(benchmark::State& state) {
    lark::fake::FakeAudioInput microphone;
    lark::AudioRecorder recorder(microphone);
    const auto session = recorder.start();

    const std::size_t total = static_cast<std::size_t>(state.range(0)) * 60 * rate;
    std::vector<float> block(rate);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
    }
    for (std::size_t fed = 0; fed < total; fed += block.size()) microphone.feed(block);
    const std::size_t cursor = total - 5 * rate;

    for (auto _ : state) {
        auto audio = recorder.snapshot(session, cursor);
        const std::span<const float> pending(audio.samples);
        const bool speech = lark::containsSpeech(pending);
        const auto cut = lark::cutPoint(pending, 0, pending.size());
        benchmark::DoNotOptimize(speech);
        benchmark::DoNotOptimize(cut);
    }
    recorder.stop(session);
}

}  // namespace

BENCHMARK(BM_LiveLoopPass)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
