/*
 * Keeps only the automatic-check preference, in the user defaults; observers get an empty
 * connection and their handler is dropped.
 */
#include "platform/linux/UnavailableUpdateFramework.hpp"

namespace lark::linux_ {

bool UnavailableUpdateFramework::automaticallyChecksForUpdates() {
    const auto stored = defaults_.value(automaticChecksKey);
    // A missing or non-boolean value reads as false; get runs only after the type check.
    return stored && stored->is_boolean() && stored->get<bool>();
}

void UnavailableUpdateFramework::setAutomaticallyChecksForUpdates(bool value) {
    defaults_.set(automaticChecksKey, value);
}

runtime::Connection UnavailableUpdateFramework::observeCanCheckForUpdates(std::function<void(bool)>) {
    return {};
}

}  // namespace lark::linux_
