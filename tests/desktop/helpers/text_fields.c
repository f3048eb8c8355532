/* A window with four text inputs the desktop tests type into over the accessibility bus:
 * "entry" (a one-line entry, focused at start), "secret" (a password entry), "view" (a
 * multi-line text view) and "digitless" (an entry that refuses any insertion holding a digit).
 * The window takes the keyboard focus itself once it is mapped, and then prints "ready".
 *
 * With --cover the window covers the display, and a surface below the fields reports what
 * reaches it: "press <button> <x> <y>" (screen coordinates) for every button press on it, and
 * "focus-out" whenever the entry loses the keyboard focus.
 *
 * It is an X11 client unless GDK_BACKEND=wayland or --wayland asks for a Wayland one; there the
 * compositor gives the new window the focus. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static gboolean cover = FALSE;

static gboolean on_press(GtkWidget *widget, GdkEventButton *event, gpointer data) {
    (void)widget;
    (void)data;
    if (event->type == GDK_BUTTON_PRESS) {
        printf("press %u %d %d\n", event->button, (int)event->x_root, (int)event->y_root);
        fflush(stdout);
    }
    return TRUE;
}

static gboolean on_focus_out(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)widget;
    (void)event;
    (void)data;
    printf("focus-out\n");
    fflush(stdout);
    return FALSE;
}

static void name_it(GtkWidget *widget, const char *name) {
    gtk_widget_set_name(widget, name);
    atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

static gboolean on_mapped(GtkWidget *window, GdkEvent *event, gpointer data) {
    (void)event;
    GtkWidget *entry = data;
    GdkWindow *gdk_window = gtk_widget_get_window(window);
    if (GDK_IS_X11_WINDOW(gdk_window)) {
        Display *display = GDK_WINDOW_XDISPLAY(gdk_window);
        gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_window));
        XSetInputFocus(display, GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_window));
    }
    gtk_widget_grab_focus(entry);
    if (cover) g_signal_connect(entry, "focus-out-event", G_CALLBACK(on_focus_out), NULL);
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

static void refuse_digits(GtkEditable *editable, const gchar *text, gint length, gint *position,
                          gpointer data) {
    (void)position;
    (void)data;
    for (gint i = 0; length < 0 ? text[i] != 0 : i < length; ++i) {
        if (g_ascii_isdigit(text[i])) {
            g_signal_stop_emission_by_name(editable, "insert-text");
            return;
        }
    }
}

int main(int argc, char **argv) {
    const char *backend = g_getenv("GDK_BACKEND");
    const gboolean wayland = (backend && strcmp(backend, "wayland") == 0) ||
                             (argc > 1 && strcmp(argv[1], "--wayland") == 0);
    gdk_set_allowed_backends(wayland ? "wayland" : "x11");
    gtk_init(&argc, &argv);
    cover = argc > 1 && strcmp(argv[1], "--cover") == 0;

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Text fields");
    gtk_window_set_default_size(GTK_WINDOW(window), cover ? 1280 : 400, cover ? 800 : 300);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget *entry = gtk_entry_new();
    name_it(entry, "entry");
    GtkWidget *secret = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
    name_it(secret, "secret");
    GtkWidget *view = gtk_text_view_new();
    name_it(view, "view");
    GtkWidget *digitless = gtk_entry_new();
    name_it(digitless, "digitless");
    g_signal_connect(digitless, "insert-text", G_CALLBACK(refuse_digits), NULL);
    GtkWidget *scroll = gtk_scrolled_window_new(NULL, NULL);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), digitless, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), scroll, !cover, !cover, 0);
    if (cover) {
        GtkWidget *surface = gtk_event_box_new();
        gtk_widget_add_events(surface, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(surface, "button-press-event", G_CALLBACK(on_press), NULL);
        gtk_box_pack_start(GTK_BOX(box), surface, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(window), box);

    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), entry);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
