#include "windows/Scenes.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

#include "ui/Text.hpp"
#include "ui/Theme.hpp"

namespace lark::ui {

Scenes::Scenes() { Theme::install(); }

void Scenes::add(Scene scene) {
    auto id = scene.identifier;
    scenes_[id] = Entry{std::move(scene), nullptr};
}

void Scenes::setSettings(Factory make) { makeSettings_ = std::move(make); }

void Scenes::open(const std::string& identifier) {
    auto it = scenes_.find(identifier);
    if (it == scenes_.end()) return;
    auto& [scene, window] = it->second;
    if (!window) {
        window = scene.make();
        window->setObjectName(QString::fromStdString(scene.identifier));
        window->setWindowTitle(localized(scene.title));
        if (scene.defaultSize.isEmpty()) {
            window->adjustSize();
        } else {
            window->resize(scene.defaultSize);
        }
        centre(*window);
    }
    window->show();
}

void Scenes::openSettings() {
    if (!settingsWindow_) {
        if (!makeSettings_) return;
        settingsWindow_ = makeSettings_();
        centre(*settingsWindow_);  // at the size it gives itself
    }
    settingsWindow_->show();
}

void Scenes::centre(QWidget& window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The frame the window manager adds is not known before the first show: the content is
    // centred, and its top never goes above the free area.
    QPoint at = area.center() - QPoint(window.width() / 2, window.height() / 2);
    at.setX(std::max(at.x(), area.left()));
    at.setY(std::max(at.y(), area.top()));
    window.move(at);
}

QWidget* Scenes::window(const std::string& identifier) const {
    auto it = scenes_.find(identifier);
    return it == scenes_.end() ? nullptr : it->second.window.get();
}

WindowOpener Scenes::opener() {
    return WindowOpener{[this](const std::string& identifier) { open(identifier); }};
}

SettingsOpener Scenes::settingsOpener() {
    return SettingsOpener{[this] { openSettings(); }};
}

void Scenes::clear() {
    for (auto& [id, entry] : scenes_) entry.window.reset();
    settingsWindow_.reset();
}

}  // namespace lark::ui
