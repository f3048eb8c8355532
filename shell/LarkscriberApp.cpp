#include "shell/LarkscriberApp.hpp"

#include "platform/linux/LinuxPlatformWords.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <chrono>
#include <thread>

#include "platform/linux/LayerShellCapsule.hpp"
#include "base/AppFolders.hpp"
#include "base/Localization.hpp"
#include "platform/linux/PortalRemoteDesktop.hpp"
#include "platform/linux/QtFocusPasteboard.hpp"
#include "platform/linux/WaylandClient.hpp"
#include "platform/linux/WaylandDataControlPasteboard.hpp"
#include "platform/linux/WaylandVirtualKeyboard.hpp"
#include "windows/FilesView.hpp"
#include "windows/HistoryView.hpp"
#include "windows/MeetingView.hpp"
#include "windows/RewriteView.hpp"
#include "windows/OnboardingView.hpp"
#include "windows/SettingsView.hpp"

namespace lark {

namespace {

// Where the capsule floats: in the panel's own window on X11; on Wayland, where that window
// would take the focus and tile, on our host's layer-shell overlay, or nowhere.
void placeCapsule(const linux_::SessionReport& session, const std::filesystem::path& executable,
                  ui::OverlayPanel& overlay) {
    if (session.kind != linux_::SessionReport::Kind::wayland) return;
    if (!session.global("zwlr_layer_shell_v1")) {
        overlay.setAbsent(session.desktop == linux_::SessionReport::Desktop::gnome
                              ? ui::CapsuleAbsence::gnome
                              : ui::CapsuleAbsence::noOverlay);
        return;
    }
    overlay.useSurface(
        std::make_unique<linux_::LayerShellCapsule>(executable.parent_path() / "larkscriber-capsule"));
}
// A Wayland desktop we cannot type into.
class NoTyping final : public platform::SyntheticEvents {
public:
    bool postPaste() override { return false; }
    bool postMouseClick(platform::MouseButton, double, double) override { return false; }
};

template <class View>
ui::Scenes::Factory make(AppModel& model) {
    return [&model] { return std::make_unique<View>(model); };
}

}  // namespace

std::filesystem::path LarkscriberApp::runningExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) path = QCoreApplication::applicationFilePath().toStdString();
    return path;
}

LarkscriberApp::LarkscriberApp(std::filesystem::path executable)
    : executable_(std::move(executable)),
      loginItem_(linux_::XdgLoginItem::defaultEntry(), executable_),
      session_(linux_::SessionProbe::ofThisProcess(QGuiApplication::platformName().toStdString()).run()),
      keys_(session_, main_, userDefaults_, {executable_.string()}) {
    hotkeyLog_.info(linux_::describeSession(session_) + "; keys: " +
                    std::string(linux_::keyAdapterName(keys_.adapter())));
    if (keys_.adapter() != linux_::KeyAdapter::x11) permissions_.useKeyAccess([] { return true; });
    Updater::setShared(&updater_);
    chooseWaylandOutput();
    model_ = std::make_unique<AppModel>(
        runtime::Runtime{main_, pool_, main_},
        platform::Platform{workspace_, permissions_, loginItem_, urlOpener_, windows_, microphone_,
                           systemAudio_, mediaDecoder_, http_, processes_, speechComponent_,
                           speechToolkit_, languageModels_, tokenizers_, keys_.keyEvents(), keys_.shortcuts(),
                           hotKeys_, hotkeyLog_, userDefaults_, accessibility_,
                           waylandPasteboard_ ? *waylandPasteboard_ : pasteboard_,
                           waylandEvents_ ? *waylandEvents_ : events_, linux_::linuxPlatformWords()},
        Surfaces{overlay_, palette_});
    model_->keyRoute = keys_.route();
    keys_.onRoute = [this](const platform::KeyRoute& route) {
        // One notice when the desktop's shortcut service went away and could not be set up
        // again; it goes when the shortcuts are bound again.
        using Portal = platform::KeyRoute::Portal;
        const std::string lost = localizedText(
            "The desktop\u2019s shortcut service went away: the shortcuts work again once it is back.",
            "Der Kurzbefehl-Dienst der Arbeitsumgebung ist weg: Die Kurzbefehle gehen wieder, sobald er "
            "zurück ist.");
        const bool wasLost = model_->keyRoute.get().portal == Portal::lost;
        if (route.portal == Portal::lost && !wasLost) {
            model_->statusMessage = lost;
        } else if (route.portal != Portal::lost && wasLost && model_->statusMessage.get() == lost) {
            model_->statusMessage = std::string();
        }
        model_->keyRoute = route;
    };
    keys_.start();
    palette_.attach(*model_);
    placeCapsule(session_, executable_, overlay_);
    overlay_.attach(*model_);
    palette_.setKeyboardTaker([this](QWidget& panel) {
        // Once Qt's map request has reached the server, so that the panel is viewable.
        linux_::X11Desktop::sync(linux_::qtDisplay());
        desktop_.focus(static_cast<linux_::X11Window>(panel.winId()));
    });

    AppModel& m = *model_;
    const bool gnome = session_.desktop == linux_::SessionReport::Desktop::gnome;
    const bool gnomeWithoutTray = gnome && !QSystemTrayIcon::isSystemTrayAvailable();
    scenes_.add({"setup", {"Setup", "Einrichtung"}, {}, [&m, gnomeWithoutTray] {
                     auto view = std::make_unique<ui::OnboardingView>(m);
                     if (gnomeWithoutTray) view->setDesktopNote(ui::OnboardingView::gnomeTrayNote());
                     return view;
                 }});
    scenes_.add({"meeting", {"Meeting", "Meeting"}, {680, 560}, make<ui::MeetingView>(m)});
    scenes_.add({"files", {"Files", "Dateien"}, {620, 480}, make<ui::FilesView>(m)});
    scenes_.add({"history", {"History", "Verlauf"}, {820, 520}, make<ui::HistoryView>(m)});
    scenes_.add({"rewrite", {"Rewrite", "Umschreiben"}, {}, make<ui::RewriteView>(m)});
    const auto panels = gnome ? ui::DesktopPanels::gnome() : ui::DesktopPanels();
    scenes_.setSettings([&m, panels] { return std::make_unique<ui::SettingsView>(m, panels); });

    menuWindow_ = std::make_unique<ui::MenuBarWindow>(m);
    menuWindow_->followCapsule(overlay_);
    label_ = std::make_unique<ui::MenuBarLabel>(m, scenes_, *menuWindow_);
}

LarkscriberApp::~LarkscriberApp() {
    // The views go before the model they show. A download in flight is cancelled as the Cancel
    // button does (its child is killed) and ends while the model it reports to is still here.
    // The model cancels the rest of its work as it goes; the jobs still on the pool end (a
    // decode stops) and the pool joins while every adapter and the main executor they resume
    // on are still here. Their resumptions then run, and the main executor closes, so that
    // nothing can be posted into it or run on it once it is gone.
    label_.reset();
    menuWindow_.reset();
    scenes_.clear();
    palette_.detach();
    overlay_.detach();
    endDownload();
    model_.reset();
    main_.drain();
    pool_.shutdown();
    main_.drain();
    main_.close();
    Updater::setShared(nullptr);
}

void LarkscriberApp::chooseWaylandOutput() {
    // Qt under XWayland sees X clients only: there the X11 adapters stay.
    if (session_.kind != linux_::SessionReport::Kind::wayland) return;
    try {
        if (!session_.global("zwlr_data_control_manager_v1")) throw linux_::WaylandClient::Unavailable("no data control");
        waylandPasteboard_ = std::make_unique<linux_::WaylandDataControlPasteboard>();
        outputLog_.write(platform::LogLevel::info, "clipboard: data control");
    } catch (const linux_::WaylandClient::Unavailable& e) {
        waylandPasteboard_ = std::make_unique<linux_::QtFocusPasteboard>(&main_);
        outputLog_.write(platform::LogLevel::info,
                         std::string("clipboard: Qt's, while a window of ours has the focus (") + e.what() + ")");
    }
    try {
        if (!session_.global("zwp_virtual_keyboard_manager_v1")) {
            throw linux_::WaylandClient::Unavailable("no virtual keyboard");
        }
        waylandEvents_ = std::make_unique<linux_::WaylandVirtualKeyboard>();
        outputLog_.write(platform::LogLevel::info, "typing: virtual keyboard");
    } catch (const linux_::WaylandClient::Unavailable& e) {
        if (session_.remoteDesktopPortal) {
            // GNOME, KDE: the desktop asks the user once; the token is ours to keep
            waylandEvents_ = std::make_unique<linux_::PortalRemoteDesktop>(
                folders::applicationSupport() / "remote-desktop-token", main_);
            outputLog_.write(platform::LogLevel::info, "typing: the RemoteDesktop portal");
        } else {
            // X11's chord would reach X clients only: nothing is typed, the copy offer follows
            waylandEvents_ = std::make_unique<NoTyping>();
            outputLog_.write(platform::LogLevel::info,
                             std::string("typing: none, the copy offer instead (") + e.what() + ")");
        }
    }
}

void LarkscriberApp::endDownload() {
    auto& downloads = model_->downloads;
    if (!downloads.isRunning.get()) return;
    downloads.downloadRun.cancel();
    downloads.trackedDownload.get().cancel();
    // Its last steps run on the pool and here; a few seconds at most (a child that will not die).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (downloads.isRunning.get() && std::chrono::steady_clock::now() < deadline) {
        if (main_.drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void LarkscriberApp::start() {
    workspace_.setActivationPolicy(platform::ActivationPolicy::accessory);
    label_->show();
}

}  // namespace lark
