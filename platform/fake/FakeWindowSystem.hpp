#pragma once
// The application's windows held in memory: a test adds, shows and closes windows, and sees
// what the application model brought to the front or closed. Closing sends the will-close
// notification first, as a real window does.

#include <optional>
#include <string>
#include <vector>

#include "platform/WindowSystem.hpp"

namespace lark::fake {

class FakeWindowSystem final : public platform::WindowSystem {
public:
    std::vector<platform::WindowInfo> list;
    std::vector<std::string> events;  // "front 3", "close 3"
    int scans = 0;                    // how often the window list was read

    // Adds a visible window and returns its number.
    platform::WindowNumber addWindow(std::optional<std::string> identifier, bool isPanel = false);
    platform::WindowInfo* find(platform::WindowNumber number);
    // The first visible window whose identifier is `identifier`.
    platform::WindowInfo* findVisible(const std::string& identifier);
    // Closes as the user would: the notification, then the window is gone.
    void userCloses(platform::WindowNumber number);
    // The notification for an object that is not a window.
    void sendWillCloseWithoutWindow();
    void becomeActive();

    std::vector<platform::WindowInfo> windows() override {
        ++scans;
        return list;
    }
    void bringToFront(platform::WindowNumber number) override;
    void close(platform::WindowNumber number) override;
    runtime::Connection observeWindowWillClose(
        std::function<void(std::optional<platform::WindowNumber>)> handler) override;
    runtime::Connection observeApplicationDidBecomeActive(std::function<void()> handler) override;

    std::size_t closeObservers() const { return willClose_.size(); }
    std::size_t activeObservers() const { return becameActive_.size(); }

private:
    platform::WindowNumber next_ = 1;
    runtime::Signal<std::optional<platform::WindowNumber>> willClose_;
    runtime::Signal<> becameActive_;
};

}  // namespace lark::fake
