#pragma once
// A pointer for the headless compositor's seat, which has none of its own: a client of the
// wlroots virtual-pointer protocol that moves to a point of the output and clicks there, as a
// user's mouse would.

#include <QPoint>
#include <QSize>

struct wl_display;
struct wl_proxy;

namespace lark::test {

class VirtualPointer {
public:
    // Connects to WAYLAND_DISPLAY; `output` is the size of the output it moves over.
    explicit VirtualPointer(QSize output);
    ~VirtualPointer();
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    bool connected() const { return pointer_ != nullptr; }
    void moveTo(QPoint at);
    void click(QPoint at);  // a left press and release

private:
    void flush();

    QSize output_;
    wl_display* display_ = nullptr;
    wl_proxy* registry_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* pointer_ = nullptr;
    unsigned time_ = 1;
};

}  // namespace lark::test
