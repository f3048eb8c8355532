#pragma once
// The Whisper component of the application until one runs on Linux: it recommends the model
// the catalogue downloads, and every pipeline load fails, so speech recognition counts as a
// failed load everywhere above it.

#include "platform/SpeechComponent.hpp"

namespace lark::linux_ {

class UnavailableSpeechComponent final : public platform::SpeechComponent {
public:
    static constexpr const char* unavailable = "speech recognition is not available";

    platform::DeviceRecommendation recommendedModels() override;
    runtime::Task<std::unique_ptr<platform::SpeechPipeline>> createPipeline(
        platform::PipelineConfiguration configuration) override;
};

}  // namespace lark::linux_
