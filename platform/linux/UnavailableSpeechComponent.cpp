/*
 * Recommends one fixed model, as both the sole supported entry and the default, and fails pipeline
 * creation inside the coroutine, where the unreachable co_return keeps it one.
 */
#include "platform/linux/UnavailableSpeechComponent.hpp"

namespace lark::linux_ {

platform::DeviceRecommendation UnavailableSpeechComponent::recommendedModels() {
    return {{"large-v3-v20240930_turbo"}, "large-v3-v20240930_turbo"};
}

runtime::Task<std::unique_ptr<platform::SpeechPipeline>> UnavailableSpeechComponent::createPipeline(
    platform::PipelineConfiguration) {
    throw platform::SpeechComponentError(unavailable);
    co_return nullptr;
}

}  // namespace lark::linux_
