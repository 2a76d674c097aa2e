// A plain GTK text view for the paste tests: the editor a user pastes into,
// reading keys through GTK's own bindings (so Ctrl+V is matched the way GTK
// applications match it, whatever the keyboard layout).
//   ready 0x<window>
//   text <the whole buffer, hex-encoded>   after every change
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void print_buffer(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::printf("text ");
    for (const gchar* c = text; *c; ++c) std::printf("%02x", static_cast<unsigned char>(*c));
    std::printf("\n");
    std::fflush(stdout);
    g_free(text);
}

gboolean announce(GtkWidget* window, GdkEvent*, gpointer) {
    std::printf("ready 0x%lx\n", GDK_WINDOW_XID(gtk_widget_get_window(window)));
    std::fflush(stdout);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Editor GTK de teste");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 150);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(print_buffer), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(announce), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
