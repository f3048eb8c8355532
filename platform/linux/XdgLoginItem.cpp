/*
 * Turns launch at login on or off by writing or deleting one desktop file, and status() looks for
 * that file afresh on each call. registerItem() builds the text through autostartEntry(), which
 * has desktopEntryExec() quote the executable's path. No state is cached, so an entry deleted by
 * other means counts at the next status(). Failures to write or delete surface as LoginItemError.
 */
#include "platform/linux/XdgLoginItem.hpp"

#include <cstdlib>
#include <system_error>

#include "app/BuildInfo.hpp"
#include "base/JsonFile.hpp"

namespace lark::linux_ {

using platform::LoginItemError;
using platform::LoginItemStatus;

std::string desktopEntryExec(const std::string& executable) {
    // 1. The argument, quoted: inside double quotes only " ` $ and \ are special.
    std::string quoted = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // 2. Field codes: a literal percent sign is written twice.
    // 3. The key file's string escapes, which readers undo first.
    std::string value;
    // This pass must follow the quoting, because readers undo it first: the backslashes added
    // above are themselves doubled here. For /a$b%c the quoted form is "/a\$b%c" and the value
    // becomes "/a\\$b%%c".
    for (char c : quoted) {
        switch (c) {
        case '%': value += "%%"; break;
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::string autostartEntry(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Larkscriber\n"
           "Comment=On-device dictation\n"
           "Exec=" + desktopEntryExec(executable) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

XdgLoginItem::XdgLoginItem(std::filesystem::path entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::filesystem::path XdgLoginItem::defaultEntry() {
    std::filesystem::path config;
    // A relative or empty value counts as unset and falls through to HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = std::filesystem::path(home) / ".config";
    } else {
        config = "/nonexistent/.config";
    }
    return config / "autostart" / (std::string(build::bundleIdentifier) + ".desktop");
}

LoginItemStatus XdgLoginItem::status() {
    std::error_code ec;
    // A failed lookup yields false, so an unreadable path reports notRegistered instead of
    // throwing.
    return std::filesystem::is_regular_file(entry_, ec) ? LoginItemStatus::enabled
                                                        : LoginItemStatus::notRegistered;
}

void XdgLoginItem::registerItem() {
    std::error_code ec;
    std::filesystem::create_directories(entry_.parent_path(), ec);
    if (ec) throw LoginItemError(ec.message());
    if (!writeFileAtomically(entry_, autostartEntry(executable_.string()))) {
        throw LoginItemError(std::error_code(errno ? errno : EIO, std::generic_category()).message());
    }
}

void XdgLoginItem::unregisterItem() {
    std::error_code ec;
    // Removing an entry that is already gone leaves ec clear, so unregistering twice succeeds.
    std::filesystem::remove(entry_, ec);
    if (ec) throw LoginItemError(ec.message());
}

}  // namespace lark::linux_
