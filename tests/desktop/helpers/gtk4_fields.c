/* A GTK 4 window with a one-line entry ("entry") and a multi-line text view ("view"), for the
 * text insertion tests on Wayland. Arguments: the entry's starting text, the view's, and which of
 * the two has the focus ("entry" or "view"). Prints "ready" once the window is active, and
 * "<name> <text>" whenever a field's text changes (GTK 4.8 entries read back empty over the
 * accessibility bus, so this is how a test sees them). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkWidget *focused;
static gboolean announced = FALSE;

static void print_text(const char *name, const char *text) {
    printf("%s %s\n", name, text);
    fflush(stdout);
}

static void on_entry_changed(GtkEditable *editable, gpointer data) {
    (void)data;
    print_text("entry", gtk_editable_get_text(editable));
}

static void on_view_changed(GtkTextBuffer *buffer, gpointer data) {
    (void)data;
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    print_text("view", text);
    g_free(text);
}

static void on_active(GObject *window, GParamSpec *spec, gpointer data) {
    (void)spec;
    (void)data;
    if (announced || !gtk_window_is_active(GTK_WINDOW(window))) return;
    gtk_widget_grab_focus(focused);
    /* an entry selects all its text as it takes the focus: the cursor goes to the end instead */
    if (GTK_IS_EDITABLE(focused)) gtk_editable_select_region(GTK_EDITABLE(focused), -1, -1);
    announced = TRUE;
    printf("ready\n");
    fflush(stdout);
}

static void name_it(GtkWidget *widget, const char *name) {
    gtk_widget_set_name(widget, name);
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

int main(int argc, char **argv) {
    gtk_init();
    GtkWidget *window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Text fields 4");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget *entry = gtk_entry_new();
    name_it(entry, "entry");
    if (argc > 1) gtk_editable_set_text(GTK_EDITABLE(entry), argv[1]);
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
    GtkWidget *view = gtk_text_view_new();
    name_it(view, "view");
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    if (argc > 2) gtk_text_buffer_set_text(buffer, argv[2], -1);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
    gtk_widget_set_vexpand(view, TRUE);
    gtk_box_append(GTK_BOX(box), entry);
    gtk_box_append(GTK_BOX(box), view);
    gtk_window_set_child(GTK_WINDOW(window), box);
    focused = argc > 3 && strcmp(argv[3], "view") == 0 ? view : entry;

    g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), NULL);
    g_signal_connect(buffer, "changed", G_CALLBACK(on_view_changed), NULL);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), NULL);
    gtk_window_present(GTK_WINDOW(window));
    while (g_list_model_get_n_items(gtk_window_get_toplevels()) > 0) g_main_context_iteration(NULL, TRUE);
    return 0;
}
