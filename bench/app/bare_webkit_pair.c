/* The least that two WebKitGTK windows with the program's web view settings
 * cost: the yardstick of platform_cost_bench. The settings are the shell's
 * (src/platform/linux/gtk_shell.cpp): one ephemeral context with the
 * document-viewer cache model, the second view related to the first (one
 * shared web process), no hardware acceleration (always, for the
 * transparent window, when the DMA-BUF renderer is on), developer extras
 * off; a 750 x 550 main window shown at start, closing it only hides it; a
 * 320 x 150 frameless, transparent, always-on-top overlay, hidden at start.
 *
 * Pages: a trivial one in the main window; in the overlay a 40-bar meter
 * whose 50 ms tick runs all the time, visible or not, and draws (bar
 * heights with a 75 ms transition, from a made-up level) only while shown.
 * SIGUSR1 shows the overlay and starts the meter, SIGUSR2 hides it.
 * Prints "first page script <label>" when a page's script first speaks.
 */
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char main_page[] =
    "<!doctype html><html><head><meta charset='utf-8'></head>"
    "<body style='margin:0;background:#09090b;color:#f4f4f5;font:14px sans-serif'>"
    "<p style='padding:24px'>bare page</p>"
    "<script>window.webkit.messageHandlers.bare.postMessage('main')</script></body></html>";

static const char overlay_page[] =
    "<!doctype html><html><head><meta charset='utf-8'><style>"
    "html,body{margin:0;background:transparent;height:100%}"
    "#card{display:none;position:absolute;bottom:24px;left:0;right:0;height:126px;"
    "background:rgba(24,24,27,.9);border-radius:16px;align-items:flex-end;justify-content:center}"
    "#meter{display:flex;align-items:flex-end;gap:2px;height:36px;margin-bottom:40px}"
    "#meter span{width:3px;height:3px;border-radius:9999px;background:#34d399;transition:height 75ms}"
    "</style></head><body><div id='card'><div id='meter'></div></div><script>"
    "const meter=document.getElementById('meter');const bars=[];"
    "for(let i=0;i<40;i++){const s=document.createElement('span');meter.appendChild(s);bars.push(s);}"
    "let values=new Array(40).fill(0),peak=0,shown=false,t=0;"
    "window.show=(on)=>{shown=on;document.getElementById('card').style.display=on?'flex':'none';};"
    "setInterval(()=>{t++;const level=shown?0.5+0.4*Math.sin(t/3):0;"
    "peak=Math.max(level,peak*0.82-0.008);values=values.slice(1);values.push(peak);"
    "if(shown)for(let i=0;i<40;i++)bars[i].style.height=Math.max(3,Math.min(34,Math.round(values[i]*34)))+'px';"
    "},50);"
    "window.webkit.messageHandlers.bare.postMessage('overlay')</script></body></html>";

typedef struct {
    GtkWidget* main_window;
    GtkWidget* overlay_window;
    WebKitWebView* overlay_view;
    gboolean accelerated;
} Pair;

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)data;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* label = jsc_value_to_string(value);
    printf("first page script %s\n", label);
    fflush(stdout);
    g_free(label);
}

static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer data) {
    (void)event;
    (void)data;
    gtk_widget_hide(window);
    return TRUE;
}

static WebKitWebView* make_view(WebKitWebContext* context, WebKitWebView* related, gboolean transparent,
                                gboolean accelerated) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(manager, "bare");
    g_signal_connect(manager, "script-message-received::bare", G_CALLBACK(on_message), NULL);
    GtkWidget* widget =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                          manager, NULL))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          manager, NULL));
    WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(
        settings, transparent && accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                             : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (transparent) {
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    return view;
}

static gboolean on_show_overlay(gpointer data) {
    Pair* pair = data;
    gtk_widget_show(pair->overlay_window);
    webkit_web_view_evaluate_javascript(pair->overlay_view, "show(true)", -1, NULL, NULL, NULL, NULL, NULL);
    return G_SOURCE_CONTINUE;
}

static gboolean on_hide_overlay(gpointer data) {
    Pair* pair = data;
    webkit_web_view_evaluate_javascript(pair->overlay_view, "show(false)", -1, NULL, NULL, NULL, NULL, NULL);
    gtk_widget_hide(pair->overlay_window);
    return G_SOURCE_CONTINUE;
}

static gboolean on_quit(gpointer data) {
    (void)data;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    /* The shell's choice of renderer: a transparent window (the overlay)
     * keeps DMA-BUF on whether or not the screen composites now, so that it
     * can follow compositing that starts later; its layers are painted on
     * the CPU. */
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    const char* disabled = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    Pair pair = {0};
    pair.accelerated = !disabled || strcmp(disabled, "0") == 0;

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitWebView* main_view = make_view(context, NULL, FALSE, pair.accelerated);
    pair.main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(pair.main_window), "Bare Main");
    gtk_window_set_default_size(GTK_WINDOW(pair.main_window), 750, 550);
    gtk_window_set_position(GTK_WINDOW(pair.main_window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(pair.main_window), GTK_WIDGET(main_view));
    g_signal_connect(pair.main_window, "delete-event", G_CALLBACK(on_delete), NULL);

    pair.overlay_view = make_view(context, main_view, TRUE, pair.accelerated);
    pair.overlay_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* overlay = GTK_WINDOW(pair.overlay_window);
    gtk_window_set_title(overlay, "Bare Overlay");
    gtk_window_set_decorated(overlay, FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(pair.overlay_view), 320, 150);
    gtk_window_set_keep_above(overlay, TRUE);
    gtk_window_set_skip_taskbar_hint(overlay, TRUE);
    gtk_window_set_skip_pager_hint(overlay, TRUE);
    gtk_window_set_focus_on_map(overlay, FALSE);
    gtk_widget_set_app_paintable(pair.overlay_window, TRUE);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(pair.overlay_window));
    if (rgba) gtk_widget_set_visual(pair.overlay_window, rgba);
    gtk_window_move(overlay, 800, 870);
    gtk_container_add(GTK_CONTAINER(pair.overlay_window), GTK_WIDGET(pair.overlay_view));
    gtk_widget_show(GTK_WIDGET(pair.overlay_view));
    g_signal_connect(pair.overlay_window, "delete-event", G_CALLBACK(on_delete), NULL);
    gtk_widget_realize(pair.overlay_window);

    gtk_widget_show_all(pair.main_window);
    webkit_web_view_load_html(main_view, main_page, "bare://main/");
    webkit_web_view_load_html(pair.overlay_view, overlay_page, "bare://overlay/");

    g_unix_signal_add(SIGUSR1, on_show_overlay, &pair);
    g_unix_signal_add(SIGUSR2, on_hide_overlay, &pair);
    g_unix_signal_add(SIGTERM, on_quit, NULL);
    gtk_main();
    return 0;
}
