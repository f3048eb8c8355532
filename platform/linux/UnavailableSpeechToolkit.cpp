#include "platform/linux/UnavailableSpeechToolkit.hpp"

namespace lark::linux_ {

bool UnavailableSpeechToolkit::parakeetModelExists(const std::filesystem::path&) { return false; }

void UnavailableSpeechToolkit::setOffline(bool offline) { offline_ = offline; }

}  // namespace lark::linux_
