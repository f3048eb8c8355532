#include "platform/linux/UnavailableSpeechToolkit.hpp"

namespace lark::linux_ {

namespace {

class NoSpeakers final : public platform::SpeakerDiarizer {
public:
    runtime::Task<platform::DiarizationTimeline> process(std::vector<float>, int) override {
        co_await runtime::throwIfCancelled();
        // An empty timeline is a successful result, so callers see no speakers rather than an
        // error.
        co_return platform::DiarizationTimeline{};
    }
};

}  // namespace

runtime::Task<std::shared_ptr<platform::SpeakerDiarizer>> UnavailableSpeechToolkit::prepareDiarizer(
    platform::DiarizerModelRequest) {
    co_await runtime::throwIfCancelled();
    co_return std::make_shared<NoSpeakers>();
}

}  // namespace lark::linux_
