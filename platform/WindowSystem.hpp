#pragma once
// What the application model needs of its own windows: the window list with what each window
// is, bringing one to the front, closing one, and the notifications that a window is about to
// close and that the application became active.
//
// Windows are named by a number that stays the same for the window's life. Each single window
// of a scene carries an identifier that begins with its scene identifier ("setup", "history");
// the settings window's identifier is "larkscriber.settings".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Observable.hpp"

namespace lark::platform {

using WindowNumber = std::uint64_t;

struct WindowInfo {
    WindowNumber number = 0;
    std::optional<std::string> identifier;  // none for a window without one
    bool visible = false;
    bool canBecomeMain = false;  // an ordinary window, not a panel, a menu or a tooltip
    bool isPanel = false;        // a floating panel (the palette, the capsule)
    bool operator==(const WindowInfo&) const = default;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // The application's windows, in the application's order.
    virtual std::vector<WindowInfo> windows() = 0;
    // Puts the window at the normal level, lets it move to the desktop in use, makes it the key
    // window and orders it to the front. Nothing for an unknown number.
    virtual void bringToFront(WindowNumber window) = 0;
    // Closes the window as its close button would. Nothing for an unknown number.
    virtual void close(WindowNumber window) = 0;

    // Called on the main thread when a window is about to close, with its number (none when the
    // closing object is not a window).
    [[nodiscard]] virtual runtime::Connection observeWindowWillClose(
        std::function<void(std::optional<WindowNumber>)> handler) = 0;
    // Called on the main thread whenever the application becomes the active one.
    [[nodiscard]] virtual runtime::Connection observeApplicationDidBecomeActive(
        std::function<void()> handler) = 0;
};

}  // namespace lark::platform
