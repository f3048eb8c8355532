#pragma once
// Typing through the desktop portal's RemoteDesktop interface (GNOME, KDE), on a connection of
// its own (PortalConnection, which names us to the portal first): one keyboard session, asked for
// once (the desktop shows its consent dialog), then each character sent as a key symbol press and
// release. The portal's restore token is kept in a file of our own, created readable only by the
// user and never logged, so that later sessions start without another dialog. A refused consent,
// or a desktop without the portal, types nothing: the copy offer follows.
//
// The waits for the portal's answers (the consent up to two minutes) are the awaiting task's: the
// executor it runs on goes on with other work meanwhile, and the timeouts run on its clock. A
// session the desktop closes, or one of a portal that went away, is noticed, and the next text
// starts a new one (with the kept token, without a dialog).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "app/BuildInfo.hpp"
#include "platform/SyntheticEvents.hpp"
#include "platform/linux/PortalConnection.hpp"
#include "runtime/Clock.hpp"

namespace lark::linux_ {

class PortalRemoteDesktop final : public platform::SyntheticEvents {
public:
    // The user answers the consent dialog; a desktop that never answers ends the wait.
    static constexpr runtime::Duration consentTimeout = runtime::seconds(120);
    // The portal's other answers come at once.
    static constexpr runtime::Duration answerTimeout = runtime::seconds(5);

    // `tokenFile` keeps the restore token between runs.
    PortalRemoteDesktop(std::filesystem::path tokenFile, runtime::Clock& clock,
                        std::string service = PortalConnection::desktopService,
                        std::string appId = build::bundleIdentifier);
    ~PortalRemoteDesktop() override;
    PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
    PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

    // Whether the session bus has a portal with the RemoteDesktop interface.
    static bool available(const std::string& service = PortalConnection::desktopService);

    // Until the user refused the consent in this run (or where no session bus answers).
    bool canTypeText() override;
    // Starts the session where none runs (waiting for the user's answer), then types.
    runtime::Task<std::size_t> typeText(std::string text) override;
    bool postPaste() override { return false; }
    bool postMouseClick(platform::MouseButton, double, double) override { return false; }

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the typing under way
};

}  // namespace lark::linux_
