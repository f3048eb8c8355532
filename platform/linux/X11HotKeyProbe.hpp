#pragma once
// Whether another X11 client holds a key combination: we try to grab it on the root window, with
// a core grab and an XInput2 grab (the two kinds do not see each other), in every state of Caps
// Lock and NumLock. A grab that another client holds answers "exists"; whatever we obtained is
// kept until unregisterHotKey releases it.

#include <cstdint>
#include <map>
#include <vector>

#include "platform/HotKeyProbe.hpp"

struct _XDisplay;

namespace lark::linux_ {

class X11HotKeyProbe final : public platform::HotKeyProbe {
public:
    X11HotKeyProbe() = default;
    ~X11HotKeyProbe() override;  // releases what is still registered
    X11HotKeyProbe(const X11HotKeyProbe&) = delete;
    X11HotKeyProbe& operator=(const X11HotKeyProbe&) = delete;

    // Besides the shared statuses: "invalid" without an X11 display, "noKey" for a key code this
    // keyboard lacks, and the X error code for any other refusal of the server.
    platform::HotKeyRegistration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                platform::HotKeyID id) override;
    void unregisterHotKey(std::uint64_t reference) override;

private:
    struct Grab {
        int keycode = 0;
        std::vector<unsigned int> modifiers;  // each held by a core grab and an XInput2 grab
    };
    bool connected();
    void release(const Grab& grab);

    _XDisplay* display_ = nullptr;
    int keyboard_ = 0;  // the master keyboard, for XInput2 grabs
    std::map<std::uint64_t, Grab> grabs_;
    std::uint64_t next_ = 1;
};

}  // namespace lark::linux_
