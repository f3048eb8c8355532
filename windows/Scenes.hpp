#pragma once
// The application's scenes: single windows by identifier ("setup", "meeting", ...) and the
// settings window. A scene's window is made when it is first opened and kept afterwards (closing
// hides it), so each scene has at most one window. The window carries its scene identifier as
// its object name, which is what the application model matches windows by. Every window opens
// centred in the screen's free area the first time, clear of the desktop's panels (the window
// manager's own placement may put it under a tray panel that reserves no space).

#include <QSize>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/AppModel.hpp"
#include "base/Localization.hpp"

namespace lark::ui {

class Scenes {
public:
    using Factory = std::function<std::unique_ptr<QWidget>()>;

    // Installs the interface kit's theme (the application font, the desktop's accessibility
    // settings) for every window the scenes make.
    Scenes();

    struct Scene {
        std::string identifier;
        TextPair title;
        QSize defaultSize;  // empty: the window fits its content
        Factory make;
    };

    void add(Scene scene);
    void setSettings(Factory make);

    // Opens (makes, then shows) the scene's window; nothing for an unknown scene.
    void open(const std::string& identifier);
    void openSettings();

    // The scene's window once it was made, else none.
    QWidget* window(const std::string& identifier) const;
    QWidget* settingsWindow() const { return settingsWindow_.get(); }

    // The actions the menu-bar label hands to the application model.
    WindowOpener opener();
    SettingsOpener settingsOpener();

    // Closes and destroys every window (before the model they show goes).
    void clear();

private:
    static void centre(QWidget& window);

    struct Entry {
        Scene scene;
        std::unique_ptr<QWidget> window;
    };
    std::map<std::string, Entry> scenes_;
    Factory makeSettings_;
    std::unique_ptr<QWidget> settingsWindow_;
};

}  // namespace lark::ui
