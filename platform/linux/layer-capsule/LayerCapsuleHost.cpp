// larkscriber-capsule: shows the recording capsule that the application paints on an overlay
// layer surface of a layer-shell compositor (sway, Hyprland, KDE): anchored to the bottom edge,
// never taking the keyboard, ignoring other surfaces' exclusive zones, and taking the pointer
// only inside the input box of the latest frame (the Copy button). It is started by the
// application with its socket as descriptor 3 (platform/linux/CapsuleProtocol.hpp) and ends when
// the application closes it.

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/CapsuleProtocol.hpp"

namespace {

using namespace lark::capsule;

struct Host {
    GtkWidget* window = nullptr;
    GtkWidget* area = nullptr;
    // the application's shared image
    unsigned char* shared = nullptr;
    std::size_t sharedSize = 0;
    int width = 0, height = 0, stride = 0;
    // the frame on show (a copy, so the application may paint the next one)
    cairo_surface_t* frame = nullptr;
    std::uint32_t serial = 0;
    std::uint32_t drawnSerial = 0;
    cairo_rectangle_int_t input{};
};

Host host;

void report(const HostReport& r) {
    // A closed socket ends the host in the read handler; nothing more to do here.
    (void)send(hostSocket, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void applyInput() {
    GdkWindow* window = host.window ? gtk_widget_get_window(host.window) : nullptr;
    if (!window) return;
    cairo_region_t* region = cairo_region_create_rectangle(&host.input);
    gdk_window_input_shape_combine_region(window, region, 0, 0);
    cairo_region_destroy(region);
}

gboolean draw(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (host.frame) {
        cairo_set_source_surface(cr, host.frame, 0, 0);
    } else {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    }
    cairo_paint(cr);
    if (host.frame && host.drawnSerial != host.serial) {
        host.drawnSerial = host.serial;
        HostReport r{Report::drawn};
        r.width = gtk_widget_get_allocated_width(host.window);
        r.height = gtk_widget_get_allocated_height(host.window);
        r.serial = host.serial;
        r.layerSurface = gtk_layer_is_layer_window(GTK_WINDOW(host.window)) ? 1 : 0;
        report(r);
    }
    return TRUE;
}

gboolean pressed(GtkWidget*, GdkEventButton* event, gpointer) {
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
        HostReport r{Report::click};
        r.x = static_cast<std::int32_t>(event->x);
        r.y = static_cast<std::int32_t>(event->y);
        report(r);
    }
    return TRUE;
}

void realized(GtkWidget*, gpointer) { applyInput(); }

void makeWindow(int margin) {
    host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(host.window);
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "larkscriber-capsule");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, margin);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_layer_set_exclusive_zone(window, -1);
    gtk_widget_set_app_paintable(host.window, TRUE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(host.window))) {
        gtk_widget_set_visual(host.window, visual);
    }
    host.area = gtk_drawing_area_new();
    gtk_widget_add_events(host.area, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(host.area, "draw", G_CALLBACK(draw), nullptr);
    g_signal_connect(host.area, "button-press-event", G_CALLBACK(pressed), nullptr);
    g_signal_connect(host.window, "realize", G_CALLBACK(realized), nullptr);
    gtk_container_add(GTK_CONTAINER(host.window), host.area);
}

void dropShared() {
    if (host.shared) munmap(host.shared, host.sharedSize);
    host.shared = nullptr;
    host.sharedSize = 0;
}

bool takeCanvas(const HostRequest& request, int fd) {
    if (fd < 0 || request.width <= 0 || request.height <= 0 || request.width > 16384 ||
        request.height > 16384 || request.stride < request.width * 4) {
        return false;
    }
    dropShared();
    const std::size_t size = static_cast<std::size_t>(request.stride) * request.height;
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    host.shared = static_cast<unsigned char*>(map);
    host.sharedSize = size;
    host.width = request.width;
    host.height = request.height;
    host.stride = request.stride;
    if (host.frame) cairo_surface_destroy(host.frame);
    host.frame = nullptr;
    if (!host.window) makeWindow(request.margin);
    gtk_layer_set_margin(GTK_WINDOW(host.window), GTK_LAYER_SHELL_EDGE_BOTTOM, request.margin);
    gtk_widget_set_size_request(host.area, host.width, host.height);
    gtk_window_resize(GTK_WINDOW(host.window), host.width, host.height);
    return true;
}

void takeFrame(const HostRequest& request) {
    if (!host.shared) return;
    if (!host.frame) {
        host.frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, host.width, host.height);
    }
    cairo_surface_flush(host.frame);
    unsigned char* pixels = cairo_image_surface_get_data(host.frame);
    const int stride = cairo_image_surface_get_stride(host.frame);
    for (int y = 0; y < host.height; ++y) {
        std::memcpy(pixels + static_cast<std::size_t>(y) * stride,
                    host.shared + static_cast<std::size_t>(y) * host.stride,
                    static_cast<std::size_t>(host.width) * 4);
    }
    cairo_surface_mark_dirty(host.frame);
    host.serial = request.serial;
    HostReport taken{Report::taken};
    taken.serial = request.serial;
    report(taken);

    const cairo_rectangle_int_t input{request.inputX, request.inputY,
                                      std::max(0, request.inputWidth),
                                      std::max(0, request.inputHeight)};
    host.input = input;
    applyInput();
    if (!gtk_widget_get_visible(host.window)) gtk_widget_show_all(host.window);
    gtk_widget_queue_draw(host.area);
}

// Reads one request; false when the application has gone (or sent nonsense).
bool readRequest() {
    HostRequest request{};
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{&request, sizeof request};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(hostSocket, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        }
    }
    if (static_cast<std::size_t>(got) != sizeof request) {
        if (fd >= 0) close(fd);
        return false;
    }
    switch (request.kind) {
    case Request::canvas:
        return takeCanvas(request, fd);
    case Request::frame:
        if (fd >= 0) close(fd);
        takeFrame(request);
        return true;
    case Request::withdraw:
        if (fd >= 0) close(fd);
        if (host.window) gtk_widget_hide(host.window);
        host.drawnSerial = 0;
        return true;
    }
    if (fd >= 0) close(fd);
    return false;
}

gboolean readable(gint, GIOCondition condition, gpointer) {
    if ((condition & G_IO_IN) && readRequest()) return G_SOURCE_CONTINUE;
    gtk_main_quit();  // closed, failed or nonsense: the application has gone
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    // A Wayland client only, and out of the accessibility tree: the capsule is described by the
    // application's own view, and a second application here would confuse focus tracking.
    setenv("GDK_BACKEND", "wayland", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(&argc, &argv) || !gtk_layer_is_supported()) {
        report(HostReport{Report::unsupported});
        return 0;
    }
    report(HostReport{Report::ready});
    g_unix_fd_add(hostSocket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable,
                  nullptr);
    gtk_main();
    if (host.frame) cairo_surface_destroy(host.frame);
    dropShared();
    return 0;
}
