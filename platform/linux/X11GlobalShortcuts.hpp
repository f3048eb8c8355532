#pragma once
// The global shortcuts on an X11 desktop: every named shortcut that has a handler and a
// combination is grabbed on the root window (XGrabKey, in every state of Caps Lock and NumLock)
// while the component is enabled; its key-down runs the handler on the main executor. A
// combination that another client holds stays without effect (the conflict probe reports it).

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalShortcutStore.hpp"
#include "runtime/Executor.hpp"

struct _XDisplay;

namespace lark::linux_ {

class X11GlobalShortcuts final : public GlobalShortcutStore {
public:
    // Without an X11 display the shortcuts are kept and edited all the same, but never fire.
    X11GlobalShortcuts(runtime::Executor& main, UserDefaults& defaults);
    ~X11GlobalShortcuts() override;
    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    bool isConnected() const { return display_ != nullptr; }
    // The names whose combination is grabbed now.
    std::vector<std::string> activeNames() const;

private:
    struct Grab {
        std::string name;
        int keycode = 0;
        unsigned int modifiers = 0;  // without Caps Lock and NumLock
    };
    void changed() override;  // grabs anew what is wanted now
    void ungrabAll();
    void run();
    void keyDown(int keycode, unsigned int state);
    void wake();

    runtime::Executor& main_;
    _XDisplay* display_ = nullptr;
    // Read and written under the display's lock, by the main thread and the reader thread.
    std::vector<Grab> grabs_;
    unsigned int significant_ = 0;
    int downKeycode_ = 0;

    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> lost_{false};
    std::thread reader_;
    // Handlers posted to the main executor run only while the component lives.
    std::shared_ptr<X11GlobalShortcuts*> self_;
};

}  // namespace lark::linux_
