#include "platform/linux/gtk_fatal_dialog.h"

#include <gtk/gtk.h>

#include <memory>

namespace murenta {
namespace {

constexpr const char* kErrorIcon = "dialog-error-symbolic";

// A window of our own, not a GtkDialog: GTK warns on standard error about a
// dialog without a parent window, and this one has none.
class GtkFatalDialog final : public FatalDialog {
public:
    bool show_and_wait(const FatalDialogText& text) override {
        if (!gtk_init_check(nullptr, nullptr)) return false;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* as_window = GTK_WINDOW(window);
        gtk_window_set_title(as_window, text.title.c_str());
        gtk_window_set_type_hint(as_window, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_position(as_window, GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(as_window, FALSE);
        // Nothing else of the program is on the screen: this window must not
        // go under the one the user was in when it started.
        gtk_window_set_keep_above(as_window, TRUE);
        gtk_container_set_border_width(GTK_CONTAINER(window), 18);

        GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
        GtkWidget* message = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
        if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kErrorIcon)) {
            GtkWidget* icon = gtk_image_new_from_icon_name(kErrorIcon, GTK_ICON_SIZE_DIALOG);
            gtk_widget_set_valign(icon, GTK_ALIGN_START);
            gtk_box_pack_start(GTK_BOX(message), icon, FALSE, FALSE, 0);
        }
        GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
        GtkWidget* body = text_label(text.body, false);
        gtk_box_pack_start(GTK_BOX(texts), text_label(text.headline, true), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(texts), body, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(message), texts, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(rows), message, TRUE, TRUE, 0);

        GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
        GtkWidget* close = gtk_button_new_with_label(text.close_label.c_str());
        gtk_container_add(GTK_CONTAINER(buttons), close);
        gtk_box_pack_start(GTK_BOX(rows), buttons, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), rows);

        const std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                            &g_main_loop_unref);
        g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
        g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop.get());
        g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* key, gpointer) -> gboolean {
                             if (key->keyval != GDK_KEY_Escape) return FALSE;
                             gtk_widget_destroy(widget);
                             return TRUE;
                         }),
                         nullptr);

        gtk_widget_show_all(window);
        // A selectable text that takes the focus first shows itself selected.
        gtk_widget_grab_focus(close);
        gtk_label_select_region(GTK_LABEL(body), 0, 0);
        gtk_window_present(as_window);
        g_main_loop_run(loop.get());
        // The window leaves the screen now, not when the process ends.
        while (gtk_events_pending()) gtk_main_iteration();
        gdk_display_flush(gdk_display_get_default());
        return true;
    }

private:
    // The body is selectable, so that the user can copy the message into a
    // report.
    static GtkWidget* text_label(const std::string& text, bool headline) {
        // A path need not be UTF-8, which GTK requires.
        const std::unique_ptr<char, decltype(&g_free)> shown(
            g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), &g_free);
        GtkWidget* label = gtk_label_new(shown.get());
        GtkLabel* as_label = GTK_LABEL(label);
        gtk_label_set_xalign(as_label, 0.0f);
        gtk_label_set_line_wrap(as_label, TRUE);
        // A long path has no blank to break at.
        gtk_label_set_line_wrap_mode(as_label, PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(as_label, 64);
        gtk_label_set_selectable(as_label, !headline);
        if (headline) {
            PangoAttrList* attributes = pango_attr_list_new();
            pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
            pango_attr_list_insert(attributes, pango_attr_scale_new(1.2));
            gtk_label_set_attributes(as_label, attributes);
            pango_attr_list_unref(attributes);
        }
        return label;
    }
};

}  // namespace

std::unique_ptr<FatalDialog> make_gtk_fatal_dialog() { return std::make_unique<GtkFatalDialog>(); }

}  // namespace murenta
