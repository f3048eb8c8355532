#pragma once
// The Whisper speech-recognition component of Linux: our Whisper engine over the installed Core
// ML-layout model files. Loading and transcription run as blocking jobs on the given pool (the
// engines' requests already arrive one at a time); the matrix work runs on the engines' shared
// compute threads. A cancelled load or transcription stops at the next layer or token and ends
// with runtime::Cancelled; every fault of the files ends with a SpeechComponentError naming the
// file and what is wrong with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engines/compute/ComputePool.hpp"
#include "platform/SpeechComponent.hpp"
#include "runtime/Executor.hpp"

namespace lark::linux_ {

// What the engine needs of this computer.
struct SpeechMachine {
    bool vectorUnits = false;  // AVX2 with FMA and F16C
    std::uint64_t memoryBytes = 0;

    static SpeechMachine thisComputer();
    // The turbo variant needs about 3.2 GB resident with fp32 weights (AVX2 machines), 2 GB with
    // bf16; the rest of the system needs room too. Below that the compact variant is offered
    // instead.
    static constexpr std::uint64_t memoryNeeded = 5ull << 30;
    bool runsTurbo() const { return vectorUnits && memoryBytes >= memoryNeeded; }
};

class WhisperSpeechComponent final : public platform::SpeechComponent {
public:
    using Notice = std::function<void(const std::string&)>;

    // `notice` receives, once per model folder, what the model files hold that no role uses
    // (standard error when none is given). `computeThreads` 0: the engines' shared compute pool
    // (ComputePool::shared()); otherwise a pool of that many threads of its own.
    explicit WhisperSpeechComponent(runtime::Executor& pool, unsigned computeThreads = 0,
                                    Notice notice = {},
                                    std::function<SpeechMachine()> machine = SpeechMachine::thisComputer);
    ~WhisperSpeechComponent() override;

    platform::DeviceRecommendation recommendedModels() override;
    runtime::Task<std::unique_ptr<platform::SpeechPipeline>> createPipeline(
        platform::PipelineConfiguration configuration) override;

private:
    std::shared_ptr<engines::ComputePool> computePool();

    runtime::Executor& pool_;
    unsigned computeThreads_;
    Notice notice_;
    std::function<SpeechMachine()> machine_;
    std::mutex mutex_;  // guards what the load jobs touch
    std::shared_ptr<engines::ComputePool> compute_;
    std::set<std::string> noticed_;
};

}  // namespace lark::linux_
