/*
 * Checks the translation of Carbon shortcuts, as the core stores them, into X11 terms: modifier
 * bits into masks, key codes into keysyms. A last test covers the subsystem name and line format
 * of the system log.
 */
#include <gtest/gtest.h>

#include "platform/GlobalShortcuts.hpp"
#include "platform/linux/SystemLog.hpp"
#include "platform/linux/X11Keys.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace lark;
using namespace lark::platform::carbon;

TEST(X11Keys, CarbonModifiersFollowTheCrossPlatformConvention) {
    // In order: the masks for Alt, Super and Num Lock, as the cases below show.
    const linux_::X11ModifierMasks masks{Mod1Mask, Mod4Mask, Mod2Mask};
    struct Case {
        std::uint32_t carbon;
        unsigned int x11;
    };
    const Case cases[] = {
        {cmdKey, ControlMask},                       // Command is Control
        {controlKey, Mod4Mask},                      // Control is Super
        {rightControlKey, Mod4Mask},
        {shiftKey, ShiftMask},
        {rightShiftKey, ShiftMask},
        {optionKey, Mod1Mask},                       // Option is Alt
        {rightOptionKey, Mod1Mask},
        {shiftKey | cmdKey, ShiftMask | ControlMask},  // the rewrite shortcut
        {controlKey | shiftKey, Mod4Mask | ShiftMask}, // the palette shortcut
        {0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(linux_::x11Modifiers(c.carbon, masks), c.x11) << c.carbon;

    // The masks come from the keyboard: Alt elsewhere than Mod1 is honoured.
    EXPECT_EQ(linux_::x11Modifiers(optionKey, {Mod3Mask, Mod4Mask, Mod2Mask}), unsigned(Mod3Mask));
    // An X11 key grab matches the exact modifier state, so a shortcut has to be grabbed once for
    // each combination of Caps Lock and Num Lock: neither, Caps, Num and both.
    EXPECT_EQ(linux_::lockVariants(masks),
              (std::array<unsigned int, 4>{0, LockMask, Mod2Mask, LockMask | Mod2Mask}));
}

TEST(X11Keys, KeyCodesNameTheKeysAtTheirPlace) {
    EXPECT_EQ(linux_::keysymForKeyCode(14), unsigned(XK_e));
    EXPECT_EQ(linux_::keysymForKeyCode(49), unsigned(XK_space));
    // Code 0 is a real key, so a missing key can only be told by a keysym of 0, never by a code of
    // 0.
    EXPECT_EQ(linux_::keysymForKeyCode(0), unsigned(XK_a));
    EXPECT_EQ(linux_::keysymForKeyCode(0x7A), unsigned(XK_F1));
    EXPECT_EQ(linux_::keysymForKeyCode(0x7E), unsigned(XK_Up));
    EXPECT_EQ(linux_::keysymForKeyCode(58), 0u);   // a modifier alone is no shortcut key
    // A code beyond the known keys gives 0 as well, not a read past the table.
    EXPECT_EQ(linux_::keysymForKeyCode(500), 0u);
}

TEST(SystemLog, SubsystemFallsBackAndTheCategoryLeadsTheLine) {
    // An empty identifier takes the app's own name; any other is used as it is.
    EXPECT_EQ(linux_::SystemLog::subsystem(""), "app.larkscriber.mac");
    EXPECT_EQ(linux_::SystemLog::subsystem("org.example.x"), "org.example.x");
    linux_::SystemLog log("hotkeys");
    EXPECT_EQ(log.line("Event tap started"), "hotkeys: Event tap started");
}
