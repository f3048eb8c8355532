/*
 * Builds the application around one model and takes it down again in a fixed order. The
 * constructor publishes the updater, creates the model from the platform members, then hands the
 * model to the palette, the window scenes and the menu bar parts. These refer to the model, so the
 * destructor removes them first.
 */
#include "app/LarkscriberApp.hpp"

#include <QCoreApplication>

#include "windows/FeatureViews.hpp"
#include "windows/OnboardingView.hpp"
#include "windows/SettingsView.hpp"

namespace lark {

namespace {

// Resolves the running binary through the /proc link; the error_code overload reports failure
// without throwing, and Qt's path then stands in.
std::filesystem::path ownExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) path = QCoreApplication::applicationFilePath().toStdString();
    return path;
}

// The view is built when the factory is called, not when the scene is added. The lambda holds the
// model by reference, so it must not be called once the model is gone.
template <class View>
ui::Scenes::Factory make(AppModel& model) {
    return [&model] { return std::make_unique<View>(model); };
}

}  // namespace

LarkscriberApp::LarkscriberApp()
    : loginItem_(linux_::XdgLoginItem::defaultEntry(), ownExecutable()) {
    Updater::setShared(&updater_);
    model_ = std::make_unique<AppModel>(
        runtime::Runtime{main_, pool_, main_},
        platform::Platform{workspace_, permissions_, loginItem_, urlOpener_, windows_, microphone_,
                           systemAudio_, mediaDecoder_, http_, processes_, speechComponent_,
                           speechToolkit_, languageModels_, tokenizers_, keyEvents_, shortcuts_,
                           hotKeys_, hotkeyLog_, userDefaults_, accessibility_, pasteboard_,
                           events_},
        Surfaces{overlay_, palette_});
    palette_.attach(*model_);
    palette_.setKeyboardTaker([this](QWidget& panel) {
        // Once Qt's map request has reached the server, so that the panel is viewable.
        linux_::X11Desktop::sync(linux_::qtDisplay());
        desktop_.focus(static_cast<linux_::X11Window>(panel.winId()));
    });

    AppModel& m = *model_;
    scenes_.add({"setup", {"Setup", "Einrichtung"}, {}, true, make<ui::OnboardingView>(m)});
    scenes_.add({"meeting", {"Meeting", "Meeting"}, {680, 560}, false, make<ui::MeetingView>(m)});
    scenes_.add({"files", {"Files", "Dateien"}, {620, 480}, false, make<ui::FilesView>(m)});
    scenes_.add({"history", {"History", "Verlauf"}, {820, 520}, false, make<ui::HistoryView>(m)});
    scenes_.add({"rewrite", {"Rewrite", "Umschreiben"}, {}, true, make<ui::RewriteView>(m)});
    scenes_.setSettings(make<ui::SettingsView>(m));

    menuWindow_ = std::make_unique<ui::MenuBarWindow>(m);
    // The label receives a reference to the menu window, so the window must exist first and is
    // reset after the label.
    label_ = std::make_unique<ui::MenuBarLabel>(m, scenes_, *menuWindow_);
}

LarkscriberApp::~LarkscriberApp() {
    // The views go before the model they show; the model's tasks end before the loop goes.
    label_.reset();
    menuWindow_.reset();
    scenes_.clear();
    palette_.detach();
    model_.reset();
    main_.drain();
    // The updater is a member and dies after this body, so the shared pointer to it is cleared
    // here.
    Updater::setShared(nullptr);
}

void LarkscriberApp::start() {
    workspace_.setActivationPolicy(platform::ActivationPolicy::accessory);
    label_->show();
}

}  // namespace lark
