#pragma once
// Typing through the desktop portal's RemoteDesktop interface (GNOME, KDE), on the session bus:
// one keyboard session, asked for once (the desktop shows its consent dialog), then each
// character sent as a key symbol press and release. The portal's restore token is kept in a
// file of our own, readable only by the user and never logged, so that later sessions start
// without another dialog. A refused consent, or a desktop without the portal, types nothing:
// the copy offer follows.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/SyntheticEvents.hpp"

namespace lark::linux_ {

class PortalRemoteDesktop final : public platform::SyntheticEvents {
public:
    // `tokenFile` keeps the restore token between runs.
    explicit PortalRemoteDesktop(std::filesystem::path tokenFile);
    ~PortalRemoteDesktop() override;
    PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
    PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

    // Whether the session bus has a portal with the RemoteDesktop interface.
    static bool available();

    // Starts the session on the first call (waiting for the user's answer).
    bool typeText(const std::string& text) override;
    bool postPaste() override { return false; }
    bool postMouseClick(platform::MouseButton, double, double) override { return false; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lark::linux_
