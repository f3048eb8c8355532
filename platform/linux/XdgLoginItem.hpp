#pragma once
// Launch at login on a freedesktop.org desktop: an autostart entry in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that starts this executable.
// Registered = the entry is there.

#include <filesystem>
#include <string>

#include "platform/LoginItem.hpp"

namespace lark::linux_ {

class XdgLoginItem final : public platform::LoginItem {
public:
    XdgLoginItem(std::filesystem::path entry, std::filesystem::path executable);

    // $XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop
    static std::filesystem::path defaultEntry();

    platform::LoginItemStatus status() override;
    void registerItem() override;
    void unregisterItem() override;

    const std::filesystem::path& entry() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

// The value of an Exec= key that runs exactly `executable`, with no arguments: the path in double
// quotes with the characters that are special inside them escaped, "%" doubled so that it is no
// field code, and the key file's own escapes applied, so no path can change the command.
std::string desktopEntryExec(const std::string& executable);

// The whole autostart entry for the executable.
std::string autostartEntry(const std::string& executable);

}  // namespace lark::linux_
