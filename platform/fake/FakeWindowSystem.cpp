/*
 * Keeps the windows in `list` and turns closing and activation into signals for the connected
 * observers. A close by the user and one by the application both run through userCloses, but only
 * the latter is logged in `events`. Window numbers come from a counter and are not reused after a
 * close.
 */
#include "platform/fake/FakeWindowSystem.hpp"

#include <algorithm>

namespace lark::fake {

using platform::WindowInfo;
using platform::WindowNumber;

WindowNumber FakeWindowSystem::addWindow(std::optional<std::string> identifier, bool isPanel) {
    WindowInfo w;
    w.number = next_++;
    w.identifier = std::move(identifier);
    w.visible = true;
    w.canBecomeMain = !isPanel;
    w.isPanel = isPanel;
    list.push_back(w);
    return w.number;
}

WindowInfo* FakeWindowSystem::find(WindowNumber number) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const WindowInfo& w) { return w.number == number; });
    // The pointer leads into `list` itself, so adding or removing windows can invalidate it.
    return it == list.end() ? nullptr : &*it;
}

WindowInfo* FakeWindowSystem::findVisible(const std::string& identifier) {
    auto it = std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) {
        return w.visible && w.identifier == identifier;
    });
    return it == list.end() ? nullptr : &*it;
}

void FakeWindowSystem::userCloses(WindowNumber number) {
    if (!find(number)) return;
    // Handlers run while the window is still listed and can look it up. The erase searches by
    // number again, so it holds no iterator that a handler's change to the list could break.
    willClose_.emit(std::optional<WindowNumber>(number));
    std::erase_if(list, [&](const WindowInfo& w) { return w.number == number; });
}

void FakeWindowSystem::sendWillCloseWithoutWindow() { willClose_.emit(std::nullopt); }

void FakeWindowSystem::becomeActive() { becameActive_.emit(); }

void FakeWindowSystem::bringToFront(WindowNumber number) {
    // Only logged: the order and visibility in `list` stay as they were, and the number is not
    // checked.
    events.push_back("front " + std::to_string(number));
}

void FakeWindowSystem::close(WindowNumber number) {
    // Logged before the handlers run, and also for an unknown number, which then sends no
    // notification.
    events.push_back("close " + std::to_string(number));
    userCloses(number);
}

runtime::Connection FakeWindowSystem::observeWindowWillClose(
    std::function<void(std::optional<WindowNumber>)> handler) {
    return willClose_.connect(
        [h = std::move(handler)](const std::optional<WindowNumber>& n) { h(n); });
}

runtime::Connection FakeWindowSystem::observeApplicationDidBecomeActive(
    std::function<void()> handler) {
    return becameActive_.connect([h = std::move(handler)] { h(); });
}

}  // namespace lark::fake
