/*
 * Answers hot key registrations from sets the test fills, handing out increasing references that
 * are not reused.
 */
#include "platform/fake/FakeHotKeyProbe.hpp"

namespace lark::fake {

platform::HotKeyRegistration FakeHotKeyProbe::registerHotKey(std::uint32_t keyCode,
                                                             std::uint32_t modifiers,
                                                             platform::HotKeyID id) {
    const Combination combination{keyCode, modifiers};
    // Runs before the lookups, so the callback can still change this attempt's answer.
    if (onAttempt) onAttempt(combination);
    attempts.push_back({combination, id});
    if (heldElsewhere.count(combination)) return {platform::hotkeystatus::exists, std::nullopt};
    // A combination held elsewhere has already won; a status of 0 falls through to success.
    if (auto it = statuses.find(combination); it != statuses.end() && it->second != 0) {
        return {it->second, std::nullopt};
    }
    const auto reference = next_++;
    registered.insert(reference);
    return {platform::hotkeystatus::ok, reference};
}

void FakeHotKeyProbe::unregisterHotKey(std::uint64_t reference) {
    registered.erase(reference);
    // Logged even for unknown or repeated references.
    unregistered.push_back(reference);
}

}  // namespace lark::fake
