/*
 * Matches key presses to an action by comparing whole cap lists, order included.
 */
#include "ui/MenuAction.hpp"

#include "ui/KeyPress.hpp"

namespace lark::ui {

bool MenuAction::matches(const QKeyEvent& event) const {
    return !keys.isEmpty() && keyCaps(event) == keys;
}

}  // namespace lark::ui
