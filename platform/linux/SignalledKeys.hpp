#pragma once
// The dictation key and the global shortcuts when the desktop only tells us that they happened
// (its shortcut service, or a command the user bound): no key is heard, a press, a release or a
// whole tap is signalled from the outside and turned into the events a key tap would report.
//
// A signalled press holds the Option flag with the device bits of both Option keys, so it stands
// for whichever Option key the dictation key watches.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/GlobalShortcutStore.hpp"
#include "platform/KeyEventTap.hpp"
#include "runtime/Executor.hpp"

namespace lark::linux_ {

class SignalledKeyEventSource final : public platform::KeyEventSource {
public:
    SignalledKeyEventSource();
    ~SignalledKeyEventSource() override;

    std::uint64_t currentModifierFlags() override;
    std::unique_ptr<platform::KeyEventTap> createTap(Callback callback) override;

    // From any thread. Nothing reaches a tap that is not enabled.
    void press();
    void release();
    void tap();  // a press and its release at once: the key's short tap
    void escape();
    bool isDown() const;

private:
    friend class SignalledTap;
    struct Taps;
    void deliver(const platform::KeyEvent& event);
    std::shared_ptr<Taps> taps_;
};

// Named global shortcuts that fire when the outside says so; the combinations are kept and edited
// as everywhere, and what they are bound to is the desktop's affair.
class SignalledShortcuts final : public GlobalShortcutStore {
public:
    SignalledShortcuts(runtime::Executor& main, UserDefaults& defaults);
    ~SignalledShortcuts() override;

    // From any thread: runs the name's handler on the main executor (while it is enabled).
    void trigger(const std::string& name);

private:
    runtime::Executor& main_;
    std::shared_ptr<SignalledShortcuts*> self_;
};

}  // namespace lark::linux_
