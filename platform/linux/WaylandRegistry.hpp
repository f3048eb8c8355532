#pragma once
// A connection to the Wayland compositor and the globals it advertises: each global's interface
// name, version and registry name, read with one round trip when the connection is made. Adapters
// that speak a protocol of the compositor (the virtual keyboard, data control, layer shell) bind
// its global through it; the session probe only lists them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_interface;

namespace lark::linux_ {

struct WaylandGlobal {
    std::uint32_t name = 0;  // the registry's number for it
    std::string interface;   // "wl_seat", "zwlr_data_control_manager_v1", ...
    std::uint32_t version = 0;
    bool operator==(const WaylandGlobal&) const = default;
};

class WaylandRegistry {
public:
    // Connects to the compositor named by `socket` (a name in XDG_RUNTIME_DIR or a path), or by
    // WAYLAND_DISPLAY when empty, and reads its globals. Null when no compositor answers.
    static std::unique_ptr<WaylandRegistry> connect(const std::string& socket = {});
    ~WaylandRegistry();
    WaylandRegistry(const WaylandRegistry&) = delete;
    WaylandRegistry& operator=(const WaylandRegistry&) = delete;

    wl_display* display() const { return display_; }
    wl_registry* registry() const { return registry_; }

    // As first advertised, in the compositor's order; globals removed later are not taken out.
    const std::vector<WaylandGlobal>& globals() const { return globals_; }
    // The first global of that interface, if the compositor offers one.
    std::optional<WaylandGlobal> find(std::string_view interface) const;

    // Binds the first global of `interface`'s name at the lower of `version` and the offered
    // version; null when the compositor does not offer it. The caller owns the proxy.
    void* bind(const wl_interface& interface, std::uint32_t version) const;

private:
    WaylandRegistry(wl_display* display, wl_registry* registry);

    wl_display* display_;
    wl_registry* registry_;
    std::vector<WaylandGlobal> globals_;
};

// The compositor's globals (see WaylandRegistry::connect); none when no compositor answers.
std::optional<std::vector<WaylandGlobal>> listWaylandGlobals(const std::string& socket = {});

}  // namespace lark::linux_
