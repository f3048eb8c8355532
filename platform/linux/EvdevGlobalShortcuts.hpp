#pragma once
// The global shortcuts read from the keyboards' input devices (EvdevKeyboards), for desktops that
// let no application grab a combination (a Wayland session): a combination fires when its key
// goes down while exactly its modifiers are held. Nothing is taken from the other applications,
// so the focused one sees the combination too. Keys are the physical keys of a US keyboard.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/GlobalShortcutStore.hpp"
#include "platform/linux/EvdevKeyboards.hpp"
#include "runtime/Executor.hpp"

namespace lark::linux_ {

// The Linux key code (KEY_*) of the key a virtual key code names; 0 for none.
unsigned evdevKeyForKeyCode(std::uint32_t keyCode);

class EvdevGlobalShortcuts final : public GlobalShortcutStore {
public:
    EvdevGlobalShortcuts(runtime::Executor& main, UserDefaults& defaults,
                         EvdevKeyboards::Options options = {});
    ~EvdevGlobalShortcuts() override;

private:
    struct Armed {
        std::string name;
        unsigned key = 0;
        std::uint32_t modifiers = 0;  // Carbon bits, left and right alike
    };
    void changed() override;
    void key(unsigned code, bool down);  // on the reader thread

    runtime::Executor& main_;
    EvdevKeyboards::Options options_;
    std::mutex mutex_;
    std::vector<Armed> armed_;
    std::uint32_t modifiers_ = 0;  // held now; the reader thread's
    std::unique_ptr<EvdevKeyboards> keyboards_;
    std::shared_ptr<EvdevGlobalShortcuts*> self_;
};

}  // namespace lark::linux_
