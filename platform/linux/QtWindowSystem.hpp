#pragma once
// The application's own windows as Qt knows them. A window's identifier is its object name;
// floating panels are Qt tool windows; a window's number is given on first sight and kept for
// its life.

#include <QObject>
#include <QWidget>

#include <cstdint>

#include "platform/WindowSystem.hpp"
#include "platform/linux/X11Desktop.hpp"

namespace lark::linux_ {

// Qt's tray icon is a top-level window of its own that the tray host embeds; like a status item
// it never becomes a main window.
bool isTrayIconWindow(const QWidget* window);

class QtWindowSystem final : public QObject, public platform::WindowSystem {
public:
    // Needs the application object.
    explicit QtWindowSystem(X11Desktop& desktop);
    ~QtWindowSystem() override;

    std::vector<platform::WindowInfo> windows() override;
    void bringToFront(platform::WindowNumber window) override;
    void close(platform::WindowNumber window) override;
    runtime::Connection observeWindowWillClose(
        std::function<void(std::optional<platform::WindowNumber>)> handler) override;
    runtime::Connection observeApplicationDidBecomeActive(std::function<void()> handler) override;

    // The number of a window (given now when it has none yet).
    platform::WindowNumber numberOf(QWidget* window);
    QWidget* find(platform::WindowNumber window);
    static platform::WindowInfo describe(QWidget* window, platform::WindowNumber number);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool isListed(const QWidget* w);

    X11Desktop& desktop_;
    platform::WindowNumber next_ = 1;
    runtime::Signal<std::optional<platform::WindowNumber>> willClose_;
    runtime::Signal<> becameActive_;
};

}  // namespace lark::linux_
