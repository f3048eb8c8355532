#pragma once
// System hot keys for core tests: combinations that another application holds, statuses to
// answer for particular combinations, and a record of every registration and unregistration.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/HotKeyProbe.hpp"

namespace lark::fake {

class FakeHotKeyProbe final : public platform::HotKeyProbe {
public:
    using Combination = std::pair<std::uint32_t, std::uint32_t>;  // key code, modifiers

    std::set<Combination> heldElsewhere;   // answered with "exists"
    std::map<Combination, int> statuses;   // any other answer for a combination
    // Called at each registration attempt, before it is answered.
    std::function<void(Combination)> onAttempt;

    struct Attempt {
        Combination combination;
        platform::HotKeyID id;
    };
    std::vector<Attempt> attempts;
    std::set<std::uint64_t> registered;  // references not yet unregistered
    std::vector<std::uint64_t> unregistered;

    platform::HotKeyRegistration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                platform::HotKeyID id) override;
    void unregisterHotKey(std::uint64_t reference) override;

private:
    std::uint64_t next_ = 1;
};

}  // namespace lark::fake
