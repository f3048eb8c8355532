#pragma once
// A login item held in memory, whose register and unregister can be made to fail.

#include <optional>
#include <string>
#include <vector>

#include "platform/LoginItem.hpp"

namespace lark::fake {

class FakeLoginItem final : public platform::LoginItem {
public:
    platform::LoginItemStatus current = platform::LoginItemStatus::notRegistered;
    std::optional<std::string> failWith;  // register and unregister throw this text
    std::vector<std::string> events;      // "register", "unregister"

    platform::LoginItemStatus status() override { return current; }
    void registerItem() override;
    void unregisterItem() override;
};

}  // namespace lark::fake
