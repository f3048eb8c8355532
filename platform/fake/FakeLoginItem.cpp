/*
 * Records each call before the failure check, so a failing one still shows up in events while the
 * status stays as it was.
 */
#include "platform/fake/FakeLoginItem.hpp"

namespace lark::fake {

void FakeLoginItem::registerItem() {
    events.push_back("register");
    if (failWith) throw platform::LoginItemError(*failWith);
    current = platform::LoginItemStatus::enabled;
}

void FakeLoginItem::unregisterItem() {
    events.push_back("unregister");
    if (failWith) throw platform::LoginItemError(*failWith);
    current = platform::LoginItemStatus::notRegistered;
}

}  // namespace lark::fake
