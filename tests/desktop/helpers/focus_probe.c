/* lark_focus_probe <pid> <name>: whether the accessible called <name> in the application of
 * process <pid> has the keyboard focus, as the accessibility bus reports it: prints "focused",
 * "unfocused" or "missing". A process of its own, so that what the accessibility library keeps
 * of the desktop stays out of the test's own memory. */
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static AtspiAccessible *find_named(AtspiAccessible *node, const char *name, int depth) {
    gchar *own = atspi_accessible_get_name(node, NULL);
    gboolean match = own && strcmp(own, name) == 0;
    g_free(own);
    if (match) return g_object_ref(node);
    if (depth > 12) return NULL;
    gint count = atspi_accessible_get_child_count(node, NULL);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, NULL);
        if (!child) continue;
        AtspiAccessible *found = find_named(child, name, depth + 1);
        g_object_unref(child);
        if (found) return found;
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const int pid = atoi(argv[1]);
    if (atspi_init() < 0) return 2;
    atspi_set_timeout(2000, 2000);
    AtspiAccessible *desktop = atspi_get_desktop(0);
    int result = 2;
    gint apps = atspi_accessible_get_child_count(desktop, NULL);
    for (gint i = 0; i < apps && result == 2; ++i) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, NULL);
        if (!app) continue;
        if ((int)atspi_accessible_get_process_id(app, NULL) == pid) {
            AtspiAccessible *found = find_named(app, argv[2], 0);
            if (found) {
                AtspiStateSet *states = atspi_accessible_get_state_set(found);
                result = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED) ? 0 : 1;
                g_object_unref(states);
                g_object_unref(found);
            }
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    puts(result == 0 ? "focused" : result == 1 ? "unfocused" : "missing");
    return 0;
}
