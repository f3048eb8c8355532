#pragma once
// Starting the application when the user logs in: the login item of this application.

#include <stdexcept>

namespace lark::platform {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// A failed register or unregister; what() is the text shown to the user.
struct LoginItemError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class LoginItem {
public:
    virtual ~LoginItem() = default;

    virtual LoginItemStatus status() = 0;
    // Both throw LoginItemError when they fail.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

}  // namespace lark::platform
