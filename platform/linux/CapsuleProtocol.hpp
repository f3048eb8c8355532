#pragma once
// What the application and its capsule host (the larkscriber-capsule program, which shows the
// recording capsule on a layer-shell overlay surface) say to each other. One message per packet
// of a SOCK_SEQPACKET socket pair; the host has its end as descriptor `hostSocket`.
//
// The application paints each frame into a shared memory image (premultiplied ARGB32, the
// byte order of Cairo's and Qt's 32-bit formats on this machine) that it hands over once with
// `canvas` (the descriptor travels with the message), then announces each frame with `frame`;
// the host copies it, reports `taken`, and only then may the next frame be painted. The host ends
// when the application closes its end.

#include <cstdint>

namespace lark::capsule {

inline constexpr int hostSocket = 3;

enum class Request : std::uint32_t {
    canvas = 1,    // a new shared image (width, height, stride; the surface's bottom margin)
    frame = 2,     // the image holds a new frame; clicks are taken only inside the input box
    withdraw = 3,  // takes the surface off the screen until the next frame
};

struct HostRequest {
    Request kind;
    std::int32_t width = 0, height = 0, stride = 0, margin = 0;
    std::int32_t inputX = 0, inputY = 0, inputWidth = 0, inputHeight = 0;
    std::uint32_t serial = 0;
};

enum class Report : std::uint32_t {
    ready = 1,        // the host runs on a compositor with layer-shell
    unsupported = 2,  // no layer-shell here (the host ends after saying so)
    taken = 3,        // frame `serial` was copied: the image may be painted again
    drawn = 4,        // frame `serial` is on the surface (width x height, a layer surface)
    click = 5,        // a left press at (x, y) of the surface
};

struct HostReport {
    Report kind;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::uint32_t serial = 0;
    std::uint32_t layerSurface = 0;  // drawn: 1 when the surface has the layer-shell role
};

}  // namespace lark::capsule
