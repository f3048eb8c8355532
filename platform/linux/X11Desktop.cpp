/*
 * Finds which client window and process are active, and activates or re-hints windows, over one
 * private Xlib connection opened in the constructor. The queries and actions on that connection
 * follow one pattern: give up when there is no display, set an ErrorTrap, then combine the helpers
 * of Impl. Those helpers read window properties, walk the window tree to the window that names its
 * process, and pick one of two routes: a message to the root when a window manager runs, a direct
 * request otherwise. The trap must outlive the last request, because its end also sends what is
 * still buffered and collects the errors.
 */
#include "platform/linux/X11Desktop.hpp"

#include <algorithm>
#include <vector>

// Xlib last: its macros clash with Qt's and the standard library's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace lark::linux_ {

namespace {

thread_local bool xErrorSeen = false;

int ignoreXError(Display*, XErrorEvent*) {
    xErrorSeen = true;
    return 0;
}

// Windows of other clients may vanish at any moment: while a trap lives, an X error (BadWindow,
// say) is noted instead of ending the process, as Xlib's default handler would.
class ErrorTrap {
public:
    // Syncing before the handler is swapped lets errors of earlier requests go to the handler they
    // belong to.
    explicit ErrorTrap(Display* d) : d_(d) {
        XSync(d_, False);
        xErrorSeen = false;
        previous_ = XSetErrorHandler(ignoreXError);
    }
    ~ErrorTrap() {
        // Requests are buffered and their errors come back later. Without this sync a BadWindow
        // from the last request could arrive after the old handler is back. It also pushes out
        // requests that wait for no reply, such as XSendEvent or XSetInputFocus, so they are on
        // their way when the public method returns.
        XSync(d_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

private:
    Display* d_;
    XErrorHandler previous_ = nullptr;
};

}  // namespace

// Holds the Xlib side, so that the header needs no X11 type. The atoms are filled in once by the
// constructor and stay 0 when `d` is null, so the helpers may be called only with an open
// connection.
struct X11Desktop::Impl {
    Display* d = nullptr;
    Atom netActiveWindow = 0;
    Atom netWmPid = 0;
    Atom netClientList = 0;
    Atom netSupported = 0;
    Atom netSupportingWmCheck = 0;
    Atom netWmState = 0;
    Atom skipTaskbar = 0;
    Atom skipPager = 0;
    Atom netWmDesktop = 0;
    Atom netCurrentDesktop = 0;

    Window root() const { return DefaultRootWindow(d); }

    // A property of 32-bit items (XIDs, cardinals, atoms), as Xlib hands them out: longs.
    std::vector<unsigned long> longs(Window w, Atom property, Atom type) const {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        // Reads up to 4096 items from the start of the property. Success alone does not prove
        // there is data: a missing property reports type None, and one of another type reports its
        // real type without items, so type and format are checked too. Any mismatch gives an empty
        // list.
        if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actualType, &format, &count,
                               &after, &data) == Success &&
            data && format == 32 && actualType == type) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.assign(items, items + count);
        }
        // Xlib may hand out a buffer even when the property is empty or rejected above, so it is
        // freed outside the condition.
        if (data) XFree(data);
        return out;
    }

    std::optional<unsigned long> single(Window w, Atom property, Atom type) const {
        auto v = longs(w, property, type);
        if (v.empty()) return std::nullopt;
        return v.front();
    }

    bool hasWindowManager() const {
        // Judged by the root window's property alone: a missing property and a window id of 0 both
        // count as no window manager.
        return single(root(), netSupportingWmCheck, XA_WINDOW).value_or(0) != 0;
    }

    bool wmSupports(Atom atom) const {
        auto supported = longs(root(), netSupported, XA_ATOM);
        return std::find(supported.begin(), supported.end(), atom) != supported.end();
    }

    bool viewable(Window w) const {
        // IsViewable demands that the window and all its ancestors are mapped. A window inside an
        // unmapped parent does not qualify, and the X server refuses to give such a window the
        // input focus.
        XWindowAttributes a{};
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    }

    std::optional<int> pidOf(Window w) const {
        auto pid = single(w, netWmPid, XA_CARDINAL);
        if (!pid || *pid == 0) return std::nullopt;
        return static_cast<int>(*pid);
    }

    std::vector<Window> children(Window w) const {
        Window rootReturn = 0;
        Window parent = 0;
        Window* kids = nullptr;
        unsigned int n = 0;
        std::vector<Window> out;
        if (XQueryTree(d, w, &rootReturn, &parent, &kids, &n) && kids) out.assign(kids, kids + n);
        if (kids) XFree(kids);
        return out;
    }

    Window parentOf(Window w) const {
        Window rootReturn = 0;
        Window parent = 0;
        Window* kids = nullptr;
        unsigned int n = 0;
        // A failed query and the root itself both give 0, which ends the upward walk in clientAt.
        if (!XQueryTree(d, w, &rootReturn, &parent, &kids, &n)) parent = 0;
        if (kids) XFree(kids);
        return parent;
    }

    // The client window (the one that names its process) at or around w: w itself or an
    // ancestor below the root, else, under a reparenting window manager's frame, a descendant.
    std::optional<Window> clientAt(Window w) const {
        // Upwards first: the focus often sits in an inner window of the client. The root is left
        // out, since it belongs to no client.
        for (Window a = w; a && a != root(); a = parentOf(a)) {
            if (pidOf(a)) return a;
        }
        // Then downwards, breadth first and at most three levels deep, so the match nearest to w
        // wins. With a frame F holding a container C holding the client W, the first round checks
        // C, the second finds W.
        std::vector<Window> level{w};
        for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
            std::vector<Window> next;
            for (Window c : level) {
                for (Window k : children(c)) {
                    if (pidOf(k)) return k;
                    next.push_back(k);
                }
            }
            level = std::move(next);
        }
        return std::nullopt;
    }

    std::optional<Window> activeClient() const {
        // A window manager may set this property to 0 when nothing is active; that case falls
        // through to the input focus.
        if (auto active = single(root(), netActiveWindow, XA_WINDOW); active && *active) {
            return clientAt(*active);
        }
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        // None and PointerRoot are special values rather than windows, so they must not reach the
        // tree walk.
        if (focus == None || focus == PointerRoot || focus == root()) return std::nullopt;
        return clientAt(focus);
    }

    // The top-level client windows: the window manager's list, else the root's children and,
    // under a frame, their children.
    std::vector<Window> clients() const {
        auto list = longs(root(), netClientList, XA_WINDOW);
        if (!list.empty()) return {list.begin(), list.end()};
        std::vector<Window> out;
        for (Window top : children(root())) {
            if (pidOf(top)) {
                out.push_back(top);
                // Once a window names its process its children are not looked at, so inner windows
                // of the same client do not appear as further entries.
                continue;
            }
            for (Window k : children(top)) {
                if (pidOf(k)) out.push_back(k);
            }
        }
        return out;
    }

    // Builds the client message by which a window manager is asked to change a window. It is sent
    // to the root with the substructure masks because the window manager listens there with them;
    // `window` names the one concerned. The fifth data item stays 0 from the initialisation.
    void sendToRoot(Window w, Atom type, long l0, long l1, long l2, long l3) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = l0;
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        XSendEvent(d, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }

    bool managedActivation() const { return hasWindowManager() && wmSupports(netActiveWindow); }

    void activate(Window w) const {
        if (managedActivation()) {
            sendToRoot(w, netActiveWindow, 2 /* as a pager asks */, CurrentTime, 0, 0);
        } else {
            // The caller checks that the window is viewable. Should it be unmapped in between, the
            // server answers with an error that the caller's trap absorbs.
            XRaiseWindow(d, w);
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
        }
    }
};

X11Desktop::X11Desktop() : impl_(std::make_unique<Impl>()) {
    impl_->d = XOpenDisplay(nullptr);
    if (!impl_->d) return;
    // False creates an atom that does not exist yet, so the ids remain right when a window manager
    // starts later than this connection.
    auto atom = [&](const char* name) { return XInternAtom(impl_->d, name, False); };
    impl_->netActiveWindow = atom("_NET_ACTIVE_WINDOW");
    impl_->netWmPid = atom("_NET_WM_PID");
    impl_->netClientList = atom("_NET_CLIENT_LIST");
    impl_->netSupported = atom("_NET_SUPPORTED");
    impl_->netSupportingWmCheck = atom("_NET_SUPPORTING_WM_CHECK");
    impl_->netWmState = atom("_NET_WM_STATE");
    impl_->skipTaskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
    impl_->skipPager = atom("_NET_WM_STATE_SKIP_PAGER");
    impl_->netWmDesktop = atom("_NET_WM_DESKTOP");
    impl_->netCurrentDesktop = atom("_NET_CURRENT_DESKTOP");
}

X11Desktop::~X11Desktop() {
    if (impl_->d) XCloseDisplay(impl_->d);
}

bool X11Desktop::connected() const { return impl_->d != nullptr; }

bool X11Desktop::xinputReachable() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    int opcode = 0;
    int event = 0;
    int error = 0;
    bool ok = false;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
        // Both numbers go in as the version wanted and come back as the version the server answers
        // with. An answer of 2.0 gives major 2 and minor 0 and is refused; 2.2 passes.
        int major = 2;
        int minor = 2;
        ok = XIQueryVersion(d, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
    }
    XCloseDisplay(d);
    return ok;
}

std::optional<int> X11Desktop::activeProcess() {
    if (!impl_->d) return std::nullopt;
    ErrorTrap trap(impl_->d);
    auto client = impl_->activeClient();
    if (!client) return std::nullopt;
    // The window may vanish after activeClient found it; the property then reads as empty and the
    // answer is none.
    return impl_->pidOf(*client);
}

std::optional<X11Window> X11Desktop::focusedClient() {
    if (!impl_->d) return std::nullopt;
    ErrorTrap trap(impl_->d);
    auto client = impl_->activeClient();
    if (!client) return std::nullopt;
    return static_cast<X11Window>(*client);
}

bool X11Desktop::activateProcess(int pid) {
    if (!impl_->d || pid <= 0) return false;
    ErrorTrap trap(impl_->d);
    for (Window w : impl_->clients()) {
        // A window without a process id compares unequal to every pid. Windows that are not
        // viewable, minimised ones for instance, are passed over in favour of a later one of the
        // same process.
        if (impl_->pidOf(w) == pid && impl_->viewable(w)) {
            impl_->activate(w);
            return true;
        }
    }
    return false;
}

void X11Desktop::focus(X11Window window) {
    if (!impl_->d || !window) return;
    ErrorTrap trap(impl_->d);
    // A window manager can bring up a window that is not viewable, so that check counts only for
    // the direct route.
    if (impl_->managedActivation() || impl_->viewable(window)) impl_->activate(window);
}

void X11Desktop::sync(void* display) {
    // Works on the caller's connection, not on the one of this class: only a round trip on the
    // connection that sent the requests proves they were handled.
    if (display) XSync(static_cast<Display*>(display), False);
}

void X11Desktop::setSkipTaskbar(X11Window window, bool skip) {
    if (!impl_->d || !window) return;
    ErrorTrap trap(impl_->d);
    auto& x = *impl_;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x.d, window, &a)) return;
    // An unmapped window has no manager acting on its state yet, so its property is edited
    // directly below and read when the window is mapped. For a mapped one, a single message adds
    // (1) or removes (0) both hints.
    if (a.map_state != IsUnmapped && x.hasWindowManager()) {
        // A mapped window's state belongs to the window manager: ask it.
        x.sendToRoot(window, x.netWmState, skip ? 1 : 0, static_cast<long>(x.skipTaskbar),
                     static_cast<long>(x.skipPager), 1);
        return;
    }
    auto states = x.longs(window, x.netWmState, XA_ATOM);
    // Both hints are removed first and then added if wanted, so repeated calls create no
    // duplicates and other states survive. With skip set, {A, skipTaskbar} becomes {A,
    // skipTaskbar, skipPager}.
    std::erase_if(states, [&](unsigned long s) { return s == x.skipTaskbar || s == x.skipPager; });
    if (skip) {
        states.push_back(x.skipTaskbar);
        states.push_back(x.skipPager);
    }
    XChangeProperty(x.d, window, x.netWmState, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()),
                    static_cast<int>(states.size()));
}

void X11Desktop::moveToCurrentDesktop(X11Window window) {
    if (!impl_->d || !window) return;
    ErrorTrap trap(impl_->d);
    auto& x = *impl_;
    auto desktop = x.single(x.root(), x.netCurrentDesktop, XA_CARDINAL);
    // Without a current desktop number or a window manager there is nobody to ask, and the window
    // stays where it is.
    if (!desktop || !x.hasWindowManager()) return;
    x.sendToRoot(window, x.netWmDesktop, static_cast<long>(*desktop), 1, 0, 0);
}

}  // namespace lark::linux_
