#pragma once
// The pasteboard port over wlroots' data-control protocol, on a Wayland connection of our own:
// the clipboard is read and set without any window of ours having the focus. Reading takes every
// type the current selection offers (so that a restore gives back all of it); a selection we set
// is served from memory, from Qt's event loop, until someone else replaces it. The change count
// grows with every new selection the compositor announces.

#include <memory>
#include <string>

#include "platform/Pasteboard.hpp"

namespace lark::linux_ {

class WaylandDataControlPasteboard final : public platform::Pasteboard {
public:
    // Throws WaylandClient::Unavailable when the compositor offers no data control or no seat.
    explicit WaylandDataControlPasteboard(const std::string& socket = {});
    ~WaylandDataControlPasteboard() override;
    WaylandDataControlPasteboard(const WaylandDataControlPasteboard&) = delete;
    WaylandDataControlPasteboard& operator=(const WaylandDataControlPasteboard&) = delete;

    std::int64_t changeCount() override;
    std::optional<std::string> string() override;
    platform::PasteboardContents contents() override;
    // False when a type of another client's selection did not arrive in time.
    bool lastReadComplete() override;
    void setString(const std::string& text) override;
    void setContents(const platform::PasteboardContents& contents) override;

    // Handles what the compositor sent (requests for our selection among it). Called from Qt's
    // event loop when the connection is readable; tests without a loop call it themselves.
    void dispatch();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lark::linux_
