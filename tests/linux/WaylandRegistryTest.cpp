/*
 * Checks how the globals of a Wayland compositor are listed, looked up and bound, against a fake
 * compositor that announces a chosen set over a socket.
 */
#include "platform/linux/WaylandRegistry.hpp"

#include <gtest/gtest.h>

#include <wayland-client.h>

#include "tests/linux/FakeCompositor.hpp"

namespace lark::linux_ {
namespace {

using test::FakeCompositor;

TEST(WaylandRegistry, ListsEveryGlobalWithItsVersion) {
    FakeCompositor compositor({{"wl_seat", 7}, {"zwlr_layer_shell_v1", 4},
                               {"zwlr_data_control_manager_v1", 2}});
    const auto globals = listWaylandGlobals(compositor.socket());
    ASSERT_TRUE(globals.has_value());
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    for (const auto& g : *globals) seen.emplace_back(g.interface, g.version);
    // The comparison includes the order, so the list has to keep the order of the announcements.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{
                        {"wl_seat", 7}, {"zwlr_layer_shell_v1", 4},
                        {"zwlr_data_control_manager_v1", 2}}));
}

TEST(WaylandRegistry, BindsAtTheLowerVersion) {
    FakeCompositor compositor({{"zwp_virtual_keyboard_manager_v1", 1}, {"wl_seat", 5}});
    const auto registry = WaylandRegistry::connect(compositor.socket());
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->find("wl_seat")->version, 5u);
    EXPECT_FALSE(registry->find("zwlr_layer_shell_v1").has_value());

    // The caller knows version 7 but the compositor offers 5, so the bind must use min(7, 5) = 5;
    // binding above the announced version is a protocol error that ends the connection.
    auto* seat = static_cast<wl_proxy*>(registry->bind(wl_seat_interface, 7));
    ASSERT_NE(seat, nullptr);
    EXPECT_EQ(wl_proxy_get_version(seat), 5u);
    EXPECT_GE(wl_display_roundtrip(registry->display()), 0);  // the compositor accepted the bind
    wl_proxy_destroy(seat);

    // Only the name and version matter in this handmade interface: the global was not announced,
    // so the answer is null before any request needs its methods.
    wl_interface layerShell{"zwlr_layer_shell_v1", 4, 0, nullptr, 0, nullptr};
    EXPECT_EQ(registry->bind(layerShell, 4), nullptr);
}

TEST(WaylandRegistry, NoCompositorIsNone) {
    EXPECT_EQ(WaylandRegistry::connect("/nonexistent/wayland-0"), nullptr);
    EXPECT_FALSE(listWaylandGlobals("/nonexistent/wayland-0").has_value());
}

}  // namespace
}  // namespace lark::linux_
