// Key caps of key presses, their Linux names, the modifier mask, and the key-down monitor.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include "tests/support/QtApp.hpp"
#include "ui/KeyCaps.hpp"
#include "ui/KeyDownMonitor.hpp"
#include "ui/KeyPress.hpp"
#include "ui/MenuAction.hpp"

using namespace lark;
using namespace lark::ui;

namespace {

// Checks how key presses become key caps and how a window's monitor may consume them. The caps are
// the common form: keyCaps() makes them from an event, shortcutCaps() from a stored shortcut,
// MenuAction::matches tests a press against them, and displayCap() turns them into the names
// shown. Events built by press() go straight to those functions, with no window involved. The
// monitor tests use the Window helper instead, where QTest sends presses to a real line edit and
// the handler's answer decides whether the edit receives them.
QKeyEvent press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    return QKeyEvent(QEvent::KeyPress, key, mods, text);
}

}  // namespace

TEST(KeyCapsOfAPress, ModifiersComeFirstInAFixedOrderThenOneTextForTheKey) {
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        QStringList caps;
    };
    // The order of the flags here has no effect. The caps come out as ⌃, ⌥, ⇧, ⌘ whatever
    // combination is held.
    const Qt::KeyboardModifiers all =
        Qt::MetaModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::ControlModifier;
    // Qt's Control flag gives ⌘ and its Meta flag gives ⌃. Return and Enter share one cap. A key
    // without a cap text of its own, such as F5, still yields one entry, an empty string, and not
    // an empty list.
    const Case cases[] = {
        {Qt::Key_K, Qt::ControlModifier, {"⌘", "K"}},
        {Qt::Key_X, Qt::MetaModifier, {"⌃", "X"}},
        {Qt::Key_Comma, Qt::ControlModifier, {"⌘", ","}},
        {Qt::Key_Return, Qt::ShiftModifier, {"⇧", "↵"}},
        {Qt::Key_Enter, Qt::KeypadModifier, {"↵"}},  // the keypad flag adds nothing
        {Qt::Key_Escape, Qt::NoModifier, {"esc"}},
        {Qt::Key_Backspace, Qt::NoModifier, {"⌫"}},
        {Qt::Key_A, all, {"⌃", "⌥", "⇧", "⌘", "A"}},
        {Qt::Key_Exclam, Qt::ShiftModifier, {"⇧", "!"}},  // Shift with 1 gives what Shift makes
        {Qt::Key_3, Qt::ControlModifier, {"⌘", "3"}},
        {Qt::Key_Down, Qt::NoModifier, {"↓"}},
        {Qt::Key_Adiaeresis, Qt::NoModifier, {"Ä"}},
        {Qt::Key_F5, Qt::NoModifier, {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyCaps(c.key, c.mods), c.caps) << c.caps.join(' ').toStdString();
    }
    // The characters come from the key, never from the text a control key produces.
    EXPECT_EQ(keyCaps(press(Qt::Key_K, Qt::ControlModifier, QString(QChar(0x0b)))),
              (QStringList{"⌘", "K"}));
}

TEST(KeyCapsOfAPress, TheTestsOfTheKeyboardFirstWindows) {
    EXPECT_TRUE(isEscape(press(Qt::Key_Escape)));
    EXPECT_TRUE(isReturn(press(Qt::Key_Return)));
    EXPECT_TRUE(isReturn(press(Qt::Key_Enter, Qt::KeypadModifier)));
    EXPECT_TRUE(isDownArrow(press(Qt::Key_Down, Qt::KeypadModifier)));
    EXPECT_TRUE(isUpArrow(press(Qt::Key_Up)));
    EXPECT_FALSE(isReturn(press(Qt::Key_Space)));
    // The keypad flag is dropped from the mask while Shift stays, so Enter on the keypad can be
    // treated like Return.
    EXPECT_EQ(modifierMask(press(Qt::Key_Enter, Qt::KeypadModifier | Qt::ShiftModifier)),
              Qt::ShiftModifier);
    EXPECT_EQ(modifierMask(Qt::GroupSwitchModifier | Qt::ControlModifier), Qt::ControlModifier);
    EXPECT_EQ(digitOf(press(Qt::Key_7, Qt::ControlModifier)), 7);
    EXPECT_EQ(digitOf(press(Qt::Key_1, Qt::ControlModifier | Qt::KeypadModifier)), 1);
    // Zero gives no digit, so a caller has to handle nullopt and cannot count on a number for each
    // digit key.
    EXPECT_EQ(digitOf(press(Qt::Key_0, Qt::ControlModifier)), std::nullopt);

    const MenuAction copy{"copy", "Copy", "doc.on.doc", {"⌘", "↵"}, false, {}};
    // An action without caps has no shortcut. It must not match a press, not even a bare Return,
    // as the last check shows.
    const MenuAction none{"open", "Open", "arrow.up.forward.app", {}, false, {}};
    EXPECT_TRUE(copy.matches(press(Qt::Key_Return, Qt::ControlModifier)));
    EXPECT_TRUE(copy.matches(press(Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier)));
    // The modifiers have to be the same, so one extra Shift is enough to prevent a match.
    EXPECT_FALSE(copy.matches(press(Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier)));
    EXPECT_FALSE(none.matches(press(Qt::Key_Return)));
}

TEST(KeyCapNames, ModifiersReadAsTheirLinuxNamesAndKeyNamesStayWhole) {
    struct Case {
        QString cap;
        QString shown;
    };
    // Two caps, "esc" and ⎋, lead to the same name. A blank becomes the word Space, since it would
    // be invisible on a cap, and text without a special name passes through unchanged.
    for (const Case& c : {Case{"⌘", "Ctrl"}, Case{"⌃", "Super"}, Case{"⌥", "Alt"},
                          Case{"⇧", "Shift"}, Case{"esc", "Esc"}, Case{"⎋", "Esc"},
                          Case{"↵", "↵"}, Case{"↓", "↓"}, Case{"K", "K"}, Case{",", ","},
                          Case{"F5", "F5"}, Case{"Space", "Space"}, Case{" ", "Space"}}) {
        EXPECT_EQ(displayCap(c.cap), c.shown) << c.cap.toStdString();
    }
    // The checks above handle only strings. KeyCaps is a widget and needs the application first.
    test::qtApplication();
    // A multi-letter key is one cap, and the row's label is the names joined by one space.
    KeyCaps caps({"⌃", "⇧", "F12"});
    EXPECT_EQ(caps.accessibleName(), "Super Shift F12");
    // One rectangle for each entry: F12 is not split into its three characters.
    EXPECT_EQ(KeyCaps::layout(caps.keys(), {0, 0}, 20).size(), 3u);
    KeyCaps empty(QStringList{});
    EXPECT_EQ(empty.sizeHint(), QSize(0, 0));
    EXPECT_EQ(empty.accessibleName(), "");
}

TEST(KeyCapNames, AShortcutsCombinationGivesItsCapsWithWholeKeyNames) {
    namespace carbon = platform::carbon;
    struct Case {
        platform::Shortcut shortcut;
        QStringList caps;
    };
    // The first number of a literal shortcut is its key code and the second its modifiers. The
    // right Shift gives the same ⇧ as the left one. With an unknown code the whole list is empty,
    // so the ⌘ is not shown on its own.
    const Case cases[] = {
        {platform::shortcuts::rewriteSelection.defaultShortcut, {"⇧", "⌘", "E"}},
        {platform::shortcuts::commandPalette.defaultShortcut, {"⌃", "⇧", "Space"}},
        {{111, carbon::optionKey}, {"⌥", "F12"}},
        {{36, carbon::rightShiftKey}, {"⇧", "↵"}},
        {{116, 0}, {"Page Up"}},
        {{53, carbon::cmdKey}, {"⌘", "esc"}},
        {{42, carbon::cmdKey}, {"⌘", "\\"}},
        {{200, carbon::cmdKey}, {}},  // no key at that code
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::shortcutCaps(c.shortcut), c.caps) << c.shortcut.keyCode;
    }
    test::qtApplication();
    EXPECT_EQ(KeyCaps(ui::shortcutCaps(platform::shortcuts::commandPalette.defaultShortcut))
                  .accessibleName(),
              "Super Shift Space");
}

namespace {

// A window with one line edit and a monitor that notes the caps of each press offered to it. The
// monitor's handler captures this, so a Window must stay where it was constructed.
struct Window {
    QWidget window;
    QLineEdit* field;
    std::vector<QString> seen;
    KeyDownMonitor* monitor;
    explicit Window(std::function<bool(QKeyEvent&)> decide) {
        auto* layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        layout->addWidget(field);
        monitor = new KeyDownMonitor(
            [this, decide](QKeyEvent& e) {
                // Noted before the decision, so seen also holds the presses that are consumed.
                // Returning true consumes the press.
                seen.push_back(keyCaps(e).join(' '));
                return decide(e);
            },
            &window);
        window.show();
        field->setFocus();
    }
};

}  // namespace

TEST(KeyDownMonitorTest, AHandledPressNeverReachesTheFocusedFieldAndOthersDo) {
    test::qtApplication();
    // Escape and Down are consumed; the two letters pass through.
    Window w([](QKeyEvent& e) { return isEscape(e) || isDownArrow(e); });
    QTest::keyClick(w.field, Qt::Key_A);
    QTest::keyClick(w.field, Qt::Key_Escape);
    QTest::keyClick(w.field, Qt::Key_B);
    QTest::keyClick(w.field, Qt::Key_Down);
    // The cap for a letter is upper case, but the text typed is what the event carries, so the
    // field holds "ab" while seen lists A and B.
    EXPECT_EQ(w.field->text(), "ab");
    // Each press is offered once, also the ones the field lets travel up to its parents.
    EXPECT_EQ(w.seen, (std::vector<QString>{"A", "esc", "B", "↓"}));
}

TEST(KeyDownMonitorTest, APressReachesOnlyTheMonitorOfItsOwnWindow) {
    test::qtApplication();
    // Both handlers would consume the press, so an empty list in b shows that its monitor was not
    // even asked.
    Window a([](QKeyEvent&) { return true; });
    Window b([](QKeyEvent&) { return true; });
    QTest::keyClick(a.field, Qt::Key_X);
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_TRUE(b.seen.empty());
    EXPECT_EQ(a.field->text(), "");
}

TEST(KeyDownMonitorTest, MovingToAnotherWindowRebindsAndDeletingRemovesIt) {
    test::qtApplication();
    // The count covers the whole process, so the checks compare with its value at the start and
    // not with fixed numbers.
    const int before = KeyDownMonitor::installedCount();
    Window a([](QKeyEvent&) { return true; });
    Window b([](QKeyEvent&) { return false; });
    EXPECT_EQ(KeyDownMonitor::installedCount(), before + 2);
    // Changing the parent is all it takes to move a monitor. It now belongs to b's window, and b
    // is destroyed before a, so the handler does not outlive the a it captured.
    a.monitor->setParent(&b.window);
    EXPECT_EQ(a.monitor->monitoredWindow(), &b.window);
    QTest::keyClick(a.field, Qt::Key_Q);
    EXPECT_EQ(a.field->text(), "q");  // a has no monitor any more
    QTest::keyClick(b.field, Qt::Key_Q);
    EXPECT_EQ(b.field->text(), "");  // a's monitor, now in b, consumed it
    // The one press seen is the one typed in b. The Q typed in a came after the move and was not
    // offered.
    EXPECT_EQ(a.seen.size(), 1u);
    {
        auto window = std::make_unique<QWidget>();
        // No pointer is kept, since the window owns the monitor. When the block ends the window
        // deletes it, and the count goes back by one.
        new KeyDownMonitor([](QKeyEvent&) { return true; }, window.get());
        EXPECT_EQ(KeyDownMonitor::installedCount(), before + 3);
    }
    EXPECT_EQ(KeyDownMonitor::installedCount(), before + 2);
    // A handler replaced later is the one that runs.
    int replaced = 0;
    // The counter is at least 1 when compared, so this handler consumes each press. A count of 1
    // at the end shows that it ran once for one press.
    b.monitor->setHandler([&](QKeyEvent&) { return ++replaced > 0; });
    QTest::keyClick(b.field, Qt::Key_W);
    EXPECT_EQ(replaced, 1);
}
