#include "windows/Scenes.hpp"

#include <QGuiApplication>
#include <QScreen>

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
        if (scene.centred) {
            if (QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
            }
        }
    }
    window->show();
}

void Scenes::openSettings() {
    if (!settingsWindow_) {
        if (!makeSettings_) return;
        settingsWindow_ = makeSettings_();
    }
    settingsWindow_->show();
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
