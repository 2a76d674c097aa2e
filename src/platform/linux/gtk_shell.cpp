#include "platform/linux/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "platform/linux/web_process_watch.h"
#include "platform/page_bridge.h"

namespace murenta {
namespace {

constexpr const char* app_scheme = "murenta";
constexpr const char* app_origin = "murenta://localhost";

// Owns one GObject reference.
template <typename T>
class GObjectRef {
public:
    GObjectRef() = default;
    explicit GObjectRef(T* object) : object_(object) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (object_) g_object_unref(object_);
    }
    T* get() const { return object_; }
    void reset(T* object) {
        if (object_) g_object_unref(object_);
        object_ = object;
    }

private:
    T* object_ = nullptr;
};

struct GErrorOwner {
    GError* error = nullptr;
    ~GErrorOwner() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
};

// WebKit keeps URI schemes per process, so the scheme is registered once and
// answers for whichever shell is alive (one at a time).
std::atomic<GtkShell::Impl*> scheme_owner{nullptr};

bool is_app_page(const char* uri) {
    if (!uri) return false;
    const std::string_view text(uri);
    return text.starts_with(std::string(app_origin) + "/");
}

// A reply longer than this reaches the page in parts that the page pulls one
// by one: turning ten megabytes into one script value and handing it over
// would hold the main loop for a third of a second.
constexpr std::size_t reply_part_bytes = 256 * 1024;

// The ends of the parts of `text`, each at most reply_part_bytes long and cut
// between two UTF-8 sequences.
std::vector<std::size_t> part_ends(std::string_view text) {
    std::vector<std::size_t> ends;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + reply_part_bytes);
        if (end < text.size()) {
            std::size_t cut = end;
            while (cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            if (cut > start) end = cut;
        }
        ends.push_back(end);
        start = end;
    }
    return ends;
}

void return_text(WebKitScriptMessageReply* reply, JSCContext* context, const char* text) {
    JSCValue* value = jsc_value_new_string(context, text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// Runs `task` on the main loop; any thread.
void run_on_main_loop(std::function<void()> task) {
    auto owned = std::make_unique<std::function<void()>>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

class GtkShellWindow;

struct GtkShell::Impl {
    GtkShellConfig config;
    std::thread::id main_thread = std::this_thread::get_id();
    // Declared before the windows, so that their views go first.
    GObjectRef<WebKitWebContext> web_context;
    std::vector<std::unique_ptr<GtkShellWindow>> windows;
    // The pages after the first wait until the first has called the program
    // (or this long at most): all pages run their scripts on one web process
    // thread, and the first window's is the one the user waits for.
    guint later_pages_timer = 0;
    void load_later_pages();
    guint first_draw_wait_ms() const {
        return static_cast<guint>(std::clamp<long long>(config.first_draw_wait.count(), 0, G_MAXUINT));
    }
    GObjectRef<GdkPixbuf> default_icon;
    // Whether WebKit may composite a view itself (its DMA-BUF renderer): only
    // then does a transparent view draw each frame in place of the last one.
    bool accelerated_views = false;
    int exit_code = 0;

    // Expires with the shell: replies that come back from other threads late
    // find no shell to hand over to.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
    long long next_parked_reply = 1;

    // Guards accepting_posts; held while a task is queued, so that none lands
    // behind the loop's end.
    std::mutex post_lock;
    bool accepting_posts = true;  // false from `exit` on

    std::mutex event_lock;  // guards pending_events and drain_scheduled only
    std::vector<std::pair<std::string, std::string>> pending_events;
    bool drain_scheduled = false;

    Result<void> create_window(const WindowOptions& options, WebKitWebView* related);
    void drain_events();
    void handle_message(GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
    // What a reply envelope reaches the page as: itself, or the header of its
    // parts, which `window` then keeps for the page to pull.
    std::string reply_text(GtkShellWindow* window, std::string envelope);
    // Hands a later reply to the page of `label` under its call number,
    // unless that page has been left since it sent the call.
    void deliver_later_reply(const std::string& label, std::uint64_t document, long long call, std::string envelope);
    Result<std::string> run_plugin_command(GtkShellWindow& window, PluginCommand command, const std::string& args);
    GtkShellWindow* find(std::string_view label);
    void forget(GtkShellWindow* window);
};

class GtkShellWindow final : public ShellWindow {
public:
    GtkShellWindow(GtkShell::Impl& shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {}
    ~GtkShellWindow() override {
        if (warm_up_timer_) g_source_remove(warm_up_timer_);
        if (reveal_timer_) g_source_remove(reveal_timer_);
        g_cancellable_cancel(warm_up_cancel_.get());
        if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
        if (window_) {
            g_signal_handlers_disconnect_by_data(window_, this);
            gtk_widget_destroy(window_);
        }
        if (content_manager_) {
            g_signal_handlers_disconnect_by_data(content_manager_, this);
            g_object_unref(content_manager_);
        }
    }

    const std::string& label() const override { return options_.label; }
    const WindowOptions& options() const { return options_; }
    WebKitWebView* view() const { return view_; }
    GtkWidget* widget() const { return window_; }

    // A related view shares the first view's web process; its page loads
    // only at load_page.
    Result<void> build(WebKitWebView* related, GdkPixbuf* icon);
    void load_page();

    Result<void> show() override {
        if (!window_) return fail("window closed");
        end_warm_up(true);
        gtk_widget_show(window_);
        return {};
    }
    Result<void> hide() override {
        if (!window_) return fail("window closed");
        end_warm_up(false);
        gtk_widget_hide(window_);
        return {};
    }
    Result<void> unminimize() override {
        if (!window_) return fail("window closed");
        gtk_window_deiconify(GTK_WINDOW(window_));
        return {};
    }
    Result<void> focus() override {
        if (!window_) return fail("window closed");
        // A tray activation carries no event time; window managers that
        // prevent focus stealing accept the X server's current time.
        guint32 time = gtk_get_current_event_time();
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        if (time == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window))
            time = gdk_x11_get_server_time(gdk_window);
        gtk_window_present_with_time(GTK_WINDOW(window_), time);
        return {};
    }
    bool is_visible() const override { return window_ && gtk_widget_get_visible(window_) && !warming_up_; }

    Result<void> set_outer_position(int x, int y) override {
        if (!window_) return fail("window closed");
        const int scale = gtk_widget_get_scale_factor(window_);
        warm_up_moved_ = false;  // placed to be shown: no way back off the screen
        gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
        return {};
    }
    Result<PhysicalRect> outer_rect() const override {
        if (!window_) return fail("window closed");
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        const int scale = gtk_widget_get_scale_factor(window_);
        if (!gdk_window || !gdk_window_is_visible(gdk_window)) {
            // Before it is mapped the window has no frame yet: its own size.
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
            gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
            return PhysicalRect{x * scale, y * scale, width * scale, height * scale};
        }
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        return PhysicalRect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
    }
    Result<PhysicalSize> outer_size() const override {
        auto rect = outer_rect();
        if (!rect) return fail(rect.error());
        return PhysicalSize{rect->width, rect->height};
    }
    std::optional<PhysicalRect> current_monitor() const override {
        if (!window_) return std::nullopt;
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                         : gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        return PhysicalRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    }
    std::uint64_t native_handle() const override {
        if (!window_) return 0;
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return 0;
        return GDK_WINDOW_XID(gdk_window);
    }

    // Event names this window's page listens to, with their listener ids.
    std::multimap<std::string, long long> listeners;
    // Counts the documents loaded in the view: a later reply goes only to
    // the document that asked for it (call numbers start again with each).
    // Shared with the replies under way, which ask it from other threads.
    std::shared_ptr<std::atomic<std::uint64_t>> document = std::make_shared<std::atomic<std::uint64_t>>(0);

    // Long replies waiting for the page to pull their parts, by id.
    struct ParkedReply {
        std::string text;
        std::vector<std::size_t> ends;
        std::size_t next = 0;
    };
    std::map<long long, ParkedReply> parked_replies;

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_page_drawn(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static gboolean on_reply_part(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_draw_background(GtkWidget*, cairo_t* cr, gpointer self);
    static void on_composited_changed(GdkScreen*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);

    std::string page_uri() const { return std::string(app_origin) + "/" + options_.url; }
    // The document in the view is gone (another loads, or its process died):
    // its listeners go with it, and replies still owed to it are dropped.
    void forget_document() {
        listeners.clear();
        parked_replies.clear();
        ++*document;
    }

    // Tells the window manager what a window that is not resizable leaves to
    // the user (maximise, or not); once the window is realised.
    void set_window_manager_functions();

    // A transparent window lets the desktop through where the screen
    // composites; where it does not, its transparent pixels would show as
    // black or leftovers, so the window is painted opaque in a colour.
    void follow_compositing();
    // WebKit's compositing sets itself up as a view first draws a blurred,
    // shadowed card, which takes seconds without a GPU: a hidden see-through
    // window is put on screen unseen (no opacity, no input) at start, with
    // such a throwaway card in its page, so that its first real showing is
    // at once. Showing the window ends the warm-up early.
    void start_warm_up();
    void draw_warm_up_card();
    void end_warm_up(bool keep_shown);
    void end_warm_up_in(guint ms);
    static gboolean on_warm_up_over(gpointer self);
    // A shown window's view is kept out of sight until its page has started
    // (see build).
    void reveal_view();
    static gboolean on_reveal_due(gpointer self);

    GtkShell::Impl& shell_;
    WindowOptions options_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    std::unique_ptr<WebProcessWatch> process_watch_;
    GdkScreen* screen_ = nullptr;  // watched for compositing changes while transparent
    bool composited_ = false;
    bool warming_up_ = false;
    bool warm_up_moved_ = false;  // off the screen for the warm-up, to come back to warm_up_return_
    GdkPoint warm_up_return_{};
    guint warm_up_timer_ = 0;
    bool page_requested_ = false;
    guint reveal_timer_ = 0;  // the latest the view of a shown window stays hidden
    GObjectRef<GCancellable> warm_up_cancel_{g_cancellable_new()};  // cancelled with the window
};

Result<void> GtkShellWindow::build(WebKitWebView* related, GdkPixbuf* icon) {
    // Each window has its own content manager, so a message tells which
    // window sent it; related views share one web process.
    content_manager_ = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        bridge_user_script(options_.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_manager_, std::string(bridge_handler_name).c_str(), nullptr))
        return fail("cannot register the page bridge");
    g_signal_connect(content_manager_, "script-message-with-reply-received::murenta", G_CALLBACK(on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_manager_, std::string(bridge_part_handler_name).c_str(), nullptr))
        return fail("cannot register the page bridge");
    const std::string part_signal =
        "script-message-with-reply-received::" + std::string(bridge_part_handler_name);
    g_signal_connect(content_manager_, part_signal.c_str(), G_CALLBACK(on_reply_part), this);
    if (!webkit_user_content_manager_register_script_message_handler(content_manager_,
                                                                     std::string(bridge_drawn_handler_name).c_str()))
        return fail("cannot register the page bridge");
    const std::string drawn_signal = "script-message-received::" + std::string(bridge_drawn_handler_name);
    g_signal_connect(content_manager_, drawn_signal.c_str(), G_CALLBACK(on_page_drawn), this);

    GtkWidget* view_widget = nullptr;
    if (related) {
        view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                              content_manager_, nullptr));
    } else {
        view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context.get(),
                                              "user-content-manager", content_manager_, nullptr));
    }
    if (!view_widget) return fail("cannot create the web view of window " + options_.label);
    view_ = WEBKIT_WEB_VIEW(view_widget);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    process_watch_ = std::make_unique<WebProcessWatch>(
        view_, options_.label, [this] { forget_document(); },
        [this] {
            // A new web process draws its first composited frame as slowly as
            // the first one did: a hidden see-through window warms up again.
            if (options_.transparent && shell_.accelerated_views && window_ && !gtk_widget_get_visible(window_))
                start_warm_up();
            // Also a page not yet asked for (the later pages wait for the
            // first): it is loaded now, and once.
            page_requested_ = false;
            load_page();
        });
    // The first page's load starts its web process, the longest step of the
    // start: it runs while the windows are made.
    if (!related) load_page();

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options_.title.c_str());
    if (icon) gtk_window_set_icon(window, icon);
    gtk_window_set_decorated(window, options_.decorations);
    // GTK fixes a window that is not resizable to one size (its minimum and
    // maximum hints alike), which window managers take as "cannot maximise"
    // too: a window that may be maximised stays resizable for GTK, and only
    // the window manager's resize function is taken from it (below).
    const bool gtk_resizable = options_.resizable || options_.maximizable;
    gtk_window_set_resizable(window, gtk_resizable);
    if (gtk_resizable)
        gtk_window_set_default_size(window, options_.width, options_.height);
    else
        gtk_widget_set_size_request(view_widget, options_.width, options_.height);
    if (options_.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (options_.x && options_.y) gtk_window_move(window, *options_.x, *options_.y);
    gtk_window_set_keep_above(window, options_.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, options_.skip_taskbar);
    gtk_window_set_focus_on_map(window, options_.focus);
    if (options_.transparent) {
        // Every draw starts from a cleared window, so that nothing of an
        // earlier frame is left where the page now paints nothing.
        gtk_widget_set_app_paintable(window_, TRUE);
        g_signal_connect(window_, "draw", G_CALLBACK(on_draw_background), this);
        screen_ = gtk_widget_get_screen(window_);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen_)) gtk_widget_set_visual(window_, rgba);
        // WebKit's own drawing without acceleration blends each update over
        // the previous frame, so a translucent page piles up: the old state
        // stays visible and the card darkens where the meter moves. A window
        // is seen through only when WebKit composites its view itself, which
        // it does from the start or never (switched on under a loaded page,
        // it ends the web process): so it does from the start, also where
        // the screen does not composite yet. (With the DMA-BUF renderer on,
        // a web process whose views all draw without it fails at start.)
        if (shell_.accelerated_views)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
        follow_compositing();
    }
    if (!options_.transparent && options_.background_rgb) {
        char css[64];
        std::snprintf(css, sizeof css, "* { background-color: #%06x; }", *options_.background_rgb & 0xffffffu);
        GObjectRef<GtkCssProvider> provider(gtk_css_provider_new());
        if (gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider.get()),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_container_add(GTK_CONTAINER(window_), view_widget);
    // Drawing a view waits, for up to half a second, for its web process to
    // draw too, holding the main loop: a process still starting, one that
    // waits for page files (which only the main loop serves) or one busy
    // with the page's first scripts then costs the start up to that half
    // second, and each of the page's start-up calls waits behind it. A
    // window shown at once therefore shows its view when its page has drawn,
    // and after 3 s at most.
    if (options_.visible)
        reveal_timer_ = g_timeout_add(shell_.first_draw_wait_ms(), on_reveal_due, this);
    else
        gtk_widget_show(view_widget);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    // Realised at once so that even the hidden overlay has its native id.
    gtk_widget_realize(window_);
    set_window_manager_functions();
    if (options_.visible)
        gtk_widget_show(window_);
    else if (shell_.accelerated_views)
        start_warm_up();
    return {};
}

void GtkShellWindow::load_page() {
    if (!view_ || page_requested_) return;
    page_requested_ = true;
    webkit_web_view_load_uri(view_, page_uri().c_str());
}

void GtkShellWindow::set_window_manager_functions() {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window || options_.resizable) return;
    // "All but resize" (and but maximise, when not maximisable), in the
    // Motif hints' own form, which xfwm4 follows.
    unsigned functions = GDK_FUNC_ALL | GDK_FUNC_RESIZE;
    if (!options_.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
    // Openbox reads no "all but" form, drops maximise along with a resize
    // function left out, and keeps the border of a frame with a title: a
    // size that a drag of its border left is taken back.
    if (options_.maximizable) g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
}

gboolean GtkShellWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
    const auto& options = static_cast<GtkShellWindow*>(self)->options_;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    constexpr unsigned laid_out = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
    if (!gdk_window || (gdk_window_get_state(gdk_window) & laid_out)) return FALSE;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    // Asked of the window manager directly: GTK sends no request for the
    // size that it asked for last.
    if (width != options.width || height != options.height)
        gdk_window_resize(gdk_window, options.width, options.height);
    return FALSE;
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    const auto& hook = window->shell_.config.window_events;
    return hook && hook(window->options_.label, WindowEventKind::close_requested) ? TRUE : FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    window->process_watch_.reset();
    window->window_ = nullptr;
    window->view_ = nullptr;
    window->listeners.clear();
    window->parked_replies.clear();
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    window->shell_.handle_message(*window, message, reply);
    return TRUE;
}

void GtkShellWindow::on_page_drawn(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    if (!window->view_ || !is_app_page(webkit_web_view_get_uri(window->view_))) return;
    if (window->reveal_timer_) window->reveal_view();
    // The later pages start once the first has drawn: their files and start-up
    // calls would otherwise queue among its own.
    if (window->shell_.later_pages_timer) window->shell_.load_later_pages();
}

gboolean GtkShellWindow::on_reply_part(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                       gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    JSCContext* context = jsc_value_get_context(message);
    const auto parked = jsc_value_is_number(message)
                            ? window->parked_replies.find(static_cast<long long>(jsc_value_to_double(message)))
                            : window->parked_replies.end();
    if (parked == window->parked_replies.end()) {
        JSCValue* none = jsc_value_new_null(context);
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
        return TRUE;
    }
    auto& entry = parked->second;
    const std::size_t start = entry.next == 0 ? 0 : entry.ends[entry.next - 1];
    const std::string part = entry.text.substr(start, entry.ends[entry.next] - start);
    if (++entry.next == entry.ends.size()) window->parked_replies.erase(parked);
    return_text(reply, context, part.c_str());
    return TRUE;
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // Only our own pages ever load in these views: no remote page, no file
    // dropped on a view, no new window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (is_app_page(webkit_uri_request_get_uri(request))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Where the screen does not composite, the card's own colour surrounds it, so
// that the window reads as one dark panel rather than a black box.
constexpr GdkRGBA opaque_surround{0x18 / 255.0, 0x18 / 255.0, 0x1b / 255.0, 1.0};

void GtkShellWindow::follow_compositing() {
    // Where the screen does not composite, the alpha window is painted
    // opaque: its colour channels are then what the screen shows.
    composited_ = shell_.accelerated_views && gdk_screen_is_composited(screen_) &&
                  gtk_widget_get_visual(window_) == gdk_screen_get_rgba_visual(screen_);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, composited_ ? &clear : &opaque_surround);
    // The view's own background lies outside the page's filters, so that a
    // page whose theme inverts it (light) would show its light card on a
    // dark panel: the page gets the same colour as a layer of its own too.
    webkit_user_content_manager_remove_all_style_sheets(content_manager_);
    if (!composited_) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            "html::before { content: ''; position: fixed; inset: 0; z-index: -1; background: #18181b; }",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content_manager_, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    gtk_widget_queue_draw(window_);
}

void GtkShellWindow::start_warm_up() {
    constexpr guint longest_warm_up_ms = 15000;
    warming_up_ = true;
    // Unseen: without opacity where the screen composites, and off the
    // screen where it does not, until the window is placed to be shown.
    gtk_widget_set_opacity(window_, 0.0);
    if (!composited_) {
        int width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &warm_up_return_.x, &warm_up_return_.y);
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        gtk_window_move(GTK_WINDOW(window_), -width - 100, -height - 100);
        warm_up_moved_ = true;
    }
    cairo_region_t* nothing = cairo_region_create();
    gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), nothing, 0, 0);
    cairo_region_destroy(nothing);
    gtk_widget_show(window_);
    end_warm_up_in(longest_warm_up_ms);
}

void GtkShellWindow::end_warm_up_in(guint ms) {
    if (warm_up_timer_) g_source_remove(warm_up_timer_);
    warm_up_timer_ = g_timeout_add(ms, on_warm_up_over, this);
}

gboolean GtkShellWindow::on_warm_up_over(gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    window->warm_up_timer_ = 0;  // the source ends on return
    window->end_warm_up(false);
    return G_SOURCE_REMOVE;
}

constexpr std::string_view warm_up_card_id = "murenta-warm-up";

void GtkShellWindow::draw_warm_up_card() {
    // The costly parts of the overlay's card: a blur behind it, a soft
    // shadow, a translucent rounded border, text.
    const std::string script = "(() => { const card = document.createElement('div'); card.id = '" +
                               std::string(warm_up_card_id) +
                               "'; card.style.cssText = 'position:fixed;left:0;right:0;bottom:24px;height:54px;"
                               "border-radius:16px;border:1px solid rgba(63,63,70,.6);background:rgba(24,24,27,.9);"
                               "backdrop-filter:blur(8px);box-shadow:0 25px 50px -12px rgba(0,0,0,.5);"
                               "color:#f4f4f5;font:500 14px sans-serif;text-align:center;line-height:54px'; "
                               "card.textContent = 'Murenta 00:00'; document.body.appendChild(card); })()";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    end_warm_up_in(2500);
}

void GtkShellWindow::end_warm_up(bool keep_shown) {
    if (!warming_up_) return;
    warming_up_ = false;
    if (warm_up_timer_) g_source_remove(warm_up_timer_);
    warm_up_timer_ = 0;
    if (!window_) return;
    gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), nullptr, 0, 0);
    if (std::exchange(warm_up_moved_, false)) gtk_window_move(GTK_WINDOW(window_), warm_up_return_.x, warm_up_return_.y);
    if (!keep_shown) {
        gtk_widget_hide(window_);
        gtk_widget_set_opacity(window_, 1.0);
    }
    // The throwaway card goes before the window can be seen.
    const std::string script = "document.getElementById('" + std::string(warm_up_card_id) + "')?.remove()";
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, warm_up_cancel_.get(),
        [](GObject* view, GAsyncResult* result, gpointer self) {
            GErrorOwner error;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error.error);
            if (value) g_object_unref(value);
            if (g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the window is gone
            auto* window = static_cast<GtkShellWindow*>(self);
            if (window->window_) gtk_widget_set_opacity(window->window_, 1.0);
        },
        this);
}

void GtkShellWindow::reveal_view() {
    if (reveal_timer_) g_source_remove(reveal_timer_);
    reveal_timer_ = 0;
    if (!view_) return;
    gtk_widget_show(GTK_WIDGET(view_));
    // A window that got its focus while its only child was hidden has no
    // focus widget: the keys would reach the view only after a Tab of their own.
    if (window_ && !gtk_window_get_focus(GTK_WINDOW(window_))) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

gboolean GtkShellWindow::on_reveal_due(gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    window->reveal_timer_ = 0;  // the source ends on return
    window->reveal_view();
    return G_SOURCE_REMOVE;
}

void GtkShellWindow::on_composited_changed(GdkScreen*, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    if (window->window_) window->follow_compositing();
}

gboolean GtkShellWindow::on_draw_background(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (window->composited_)
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    else
        gdk_cairo_set_source_rgba(cr, &opaque_surround);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;  // the web view draws next
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    // A new document starts with no listeners of its own.
    if (event == WEBKIT_LOAD_STARTED) window->forget_document();
    if (event == WEBKIT_LOAD_FINISHED && window->warming_up_) window->draw_warm_up_card();
}

GtkShellWindow* GtkShell::Impl::find(std::string_view label) {
    for (auto& window : windows)
        if (window->label() == label && window->widget()) return window.get();
    return nullptr;
}

void GtkShell::Impl::load_later_pages() {
    if (later_pages_timer) g_source_remove(later_pages_timer);
    later_pages_timer = 0;
    for (auto& window : windows) window->load_page();
}

Result<void> GtkShell::Impl::create_window(const WindowOptions& options, WebKitWebView* related) {
    auto window = std::make_unique<GtkShellWindow>(*this, options);
    if (auto built = window->build(related, default_icon.get()); !built) return built;
    windows.push_back(std::move(window));
    return {};
}

std::string GtkShell::Impl::reply_text(GtkShellWindow* window, std::string envelope) {
    if (envelope.size() <= reply_part_bytes || !window) return envelope;
    const long long id = next_parked_reply++;
    auto ends = part_ends(envelope);
    std::string header = reply_parts_header(id, ends.size());
    window->parked_replies.emplace(id, GtkShellWindow::ParkedReply{std::move(envelope), std::move(ends)});
    return header;
}

namespace {

// Text arguments of a page script must be UTF-8; a broken sequence (from a
// recogniser, say) arrives as U+FFFD rather than losing the whole text.
void make_valid_utf8(std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return;
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
}

// Calls `body` in the page of `view` with `arguments` (a floating GVariant
// dictionary, consumed); nobody waits for its result.
void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments) {
    webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()), arguments,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

constexpr std::string_view later_reply_function_body =
    "window.__MURENTA_REPLY__ && window.__MURENTA_REPLY__(call, text);";

}  // namespace

void GtkShell::Impl::deliver_later_reply(const std::string& label, std::uint64_t document, long long call,
                                         std::string envelope) {
    GtkShellWindow* window = find(label);
    if (!window || !window->view() || window->document->load() != document) return;
    std::string text = reply_text(window, std::move(envelope));
    make_valid_utf8(text);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "call", "x", static_cast<gint64>(call));
    g_variant_dict_insert(&arguments, "text", "s", text.c_str());
    call_page_function(window->view(), later_reply_function_body, g_variant_dict_end(&arguments));
}

namespace {

// One page message whose reply may come later, from any thread.
//
// WebKit's reply object is answered only while the message's handler runs:
// WebKit reads the reply value in the script context that it holds at the
// moment of the answer, and it replaces that context after ten idle seconds,
// so a value made in the message's own, older context mixes two script
// heaps and corrupts them. A reply that comes after the handler has returned
// therefore reaches the page through a script call under the page's call
// number, and WebKit's reply says only that it will come.
class PendingReply {
public:
    PendingReply(GtkShell::Impl& shell, const GtkShellWindow& window, std::optional<long long> call,
                 WebKitScriptMessageReply* reply, JSCContext* context)
        : shell_(&shell),
          alive_(shell.lifetime),
          main_thread_(shell.main_thread),
          window_label_(window.label()),
          documents_(window.document),
          document_(window.document->load()),
          call_(call),
          reply_(reply),
          context_(context) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { answer(fail("o comando terminou sem resposta")); }

    // Main thread, once the dispatcher has returned, inside the message's
    // handler: hands WebKit's reply what came meanwhile, or the promise of a
    // later reply.
    void handler_returned() {
        std::lock_guard guard(lock_);
        if (!answered_) {
            if (call_)
                return_now(std::string(later_reply_header()));
            else  // no number to reply under later: a hand-made message
                return_now(reply_envelope(fail("malformed command message: no call number for a later reply")));
        } else if (early_) {
            return_now(std::move(*early_));
            early_.reset();
        }
        reply_ = nullptr;
        context_ = nullptr;
    }

    // Any thread. Whether the document that sent the message is still the
    // window's: a reload or another page ends its wait.
    bool page_waiting() const { return documents_->load() == document_; }

    // Any thread; only the first call counts.
    void answer(const Result<std::string>& result) {
        std::lock_guard guard(lock_);
        if (std::exchange(answered_, true)) return;
        if (reply_) {
            // The handler still runs: at once on its thread, or through it.
            if (std::this_thread::get_id() == main_thread_)
                return_now(reply_envelope(result));
            else
                early_ = reply_envelope(result);
            return;
        }
        if (!call_) return;
        run_on_main_loop([shell = shell_, alive = alive_, label = window_label_, document = document_, call = *call_,
                          envelope = reply_envelope(result)]() mutable {
            if (alive.lock()) shell->deliver_later_reply(label, document, call, std::move(envelope));
        });
    }

private:
    // Main thread, inside the handler, under lock_.
    void return_now(std::string envelope) {
        const std::string text = shell_->reply_text(shell_->find(window_label_), std::move(envelope));
        return_text(reply_, context_, text.c_str());
        reply_ = nullptr;
        context_ = nullptr;
    }

    GtkShell::Impl* shell_;
    std::weak_ptr<int> alive_;
    std::thread::id main_thread_;
    std::string window_label_;
    std::shared_ptr<const std::atomic<std::uint64_t>> documents_;
    std::uint64_t document_;
    std::optional<long long> call_;
    std::mutex lock_;
    // WebKit's reply and the message's context, only while the handler runs
    // (WebKit holds both meanwhile).
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
    std::optional<std::string> early_;  // answered from another thread while the handler ran
};

}  // namespace

void GtkShell::Impl::handle_message(GtkShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto answer = [&](const Result<std::string>& result) {
        return_text(reply, jsc_value_get_context(message), reply_text(&window, reply_envelope(result)).c_str());
    };
    // Commands are taken only from our own page in our own view.
    if (!window.view() || !is_app_page(webkit_web_view_get_uri(window.view()))) {
        answer(fail("commands are accepted only from the application's own pages"));
        return;
    }
    if (!jsc_value_is_string(message)) {
        answer(fail("malformed command message"));
        return;
    }
    char* raw = jsc_value_to_string(message);
    const std::string text = raw ? raw : "";
    g_free(raw);
    auto request = parse_page_request(text);
    if (!request) {
        answer(fail(request.error()));
        return;
    }
    if (is_plugin_key(request->command)) {
        auto command = granted_plugin_command(request->command);
        answer(command ? run_plugin_command(window, *command, request->args_json) : Result<std::string>(fail(command.error())));
        return;
    }
    if (config.deferred_commands) {
        auto pending =
            std::make_shared<PendingReply>(*this, window, request->call, reply, jsc_value_get_context(message));
        const bool handled = config.deferred_commands(
            window.label(), request->command, request->args_json,
            CommandReply([pending](Result<std::string> result) { pending->answer(result); }, request->call.has_value(),
                         [pending] { return pending->page_waiting(); }));
        if (!handled) pending->answer(fail("Command " + request->command + " not found"));
        pending->handler_returned();
        return;
    }
    std::optional<Result<std::string>> outcome;
    if (config.commands) outcome = config.commands(window.label(), request->command, request->args_json);
    answer(outcome ? *outcome : Result<std::string>(fail("Command " + request->command + " not found")));
}

Result<std::string> GtkShell::Impl::run_plugin_command(GtkShellWindow& window, PluginCommand command,
                                                       const std::string& args_json) {
    const auto args = nlohmann::json::parse(args_json, nullptr, false);
    switch (command) {
        case PluginCommand::event_listen: {
            const auto event = args.find("event");
            const auto handler = args.find("handler");
            if (event == args.end() || !event->is_string() || handler == args.end() || !handler->is_number_integer())
                return fail(std::string(listen_arguments_refusal));
            const long long id = handler->get<long long>();
            window.listeners.emplace(event->get<std::string>(), id);
            return std::to_string(id);
        }
        case PluginCommand::event_unlisten: {
            const auto event = args.find("event");
            const auto id = args.find("eventId");
            if (event == args.end() || !event->is_string() || id == args.end() || !id->is_number_integer())
                return fail("invalid args for command unlisten: expected an event name and an event id");
            auto [first, last] = window.listeners.equal_range(event->get<std::string>());
            for (auto it = first; it != last; ++it)
                if (it->second == id->get<long long>()) {
                    window.listeners.erase(it);
                    break;
                }
            return std::string("null");
        }
        case PluginCommand::opener_open_url: {
            auto url = checked_open_url_argument(args_json);
            if (!url) return fail(url.error());
            if (config.open_url) {
                auto opened = config.open_url(*url);
                if (!opened) return fail(opened.error());
                return std::string("null");
            }
            // The desktop's handler, never a command line built from the address.
            GErrorOwner error;
            if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error.error)) return fail(error.text());
            return std::string("null");
        }
    }
    return fail("unknown plugin command");
}

// One script for every event, its name and payload handed over as
// arguments: a script text of its own for each event (a level reading 20
// times a second) is compiled anew each time and kept for a while in the
// page's code cache.
constexpr std::string_view deliver_function_body =
    "window.__MURENTA_DELIVER__ && window.__MURENTA_DELIVER__(name, JSON.parse(payload));";

void GtkShell::Impl::drain_events() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard guard(event_lock);
        batch.swap(pending_events);
        drain_scheduled = false;
    }
    for (auto& [name, payload] : batch) {
        make_valid_utf8(payload);
        for (auto& window : windows) {
            if (!window->view() || !window->listeners.contains(name)) continue;
            GVariantDict arguments;
            g_variant_dict_init(&arguments, nullptr);
            g_variant_dict_insert(&arguments, "name", "s", name.c_str());
            g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
            call_page_function(window->view(), deliver_function_body, g_variant_dict_end(&arguments));
        }
    }
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
    if (impl_->later_pages_timer) g_source_remove(impl_->later_pages_timer);
    impl_->windows.clear();
    Impl* self = impl_.get();
    scheme_owner.compare_exchange_strong(self, nullptr);
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellConfig config) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (DISPLAY not set or unreachable)");
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);

    // Without a GPU the DMA-BUF renderer costs memory, so it is kept only
    // where a transparent window needs it, whether or not the screen
    // composites now: it can start compositing later, and WebKit reads this
    // once per process. The opaque views never use it. The one view that
    // does is small, and painting its layers on the CPU spares the seconds
    // that a software GL takes over its first frame.
    bool needs_see_through = false;
    for (const auto& options : impl->config.windows) needs_see_through = needs_see_through || options.transparent;
    if (!needs_see_through)
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    else
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    const char* disabled = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    impl->accelerated_views = !disabled || std::string_view(disabled) == "0";

    if (!impl->config.default_icon_rgba.empty()) {
        const int size = impl->config.default_icon_size;
        GBytes* bytes = g_bytes_new(impl->config.default_icon_rgba.data(), impl->config.default_icon_rgba.size());
        impl->default_icon.reset(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
        g_bytes_unref(bytes);
        if (impl->default_icon.get()) gtk_window_set_default_icon(impl->default_icon.get());
    }

    // The pages keep no state of their own, so WebKit stores nothing on disk:
    // its default context would write HSTS, storage and cache folders under
    // the user's data and cache directories.
    impl->web_context.reset(webkit_web_context_new_ephemeral());
    WebKitWebContext* context = impl->web_context.get();
    // The app scheme must exist, secure and CORS-enabled, before any view:
    // a module script with crossorigin loads only from such a scheme.
    // Two small local pages: nothing is worth caching across loads.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
    webkit_web_context_register_uri_scheme(
        context, app_scheme,
        [](WebKitURISchemeRequest* request, gpointer) {
            Impl* shell = scheme_owner.load();
            const char* path = webkit_uri_scheme_request_get_path(request);
            std::optional<PageAsset> asset;
            if (shell && shell->config.assets) asset = shell->config.assets(path ? path : "/");
            if (!asset) {
                GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                return;
            }
            GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
            webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
            webkit_uri_scheme_response_set_status(response, 200, nullptr);
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(bytes);
        },
        nullptr, nullptr);
    scheme_owner.store(impl.get());

    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

namespace {

// A session's end or a kill ends the program as its own quit does, so that
// what the quit finishes (the key grab, a sound probe) is finished; one
// during the set-up ends the loop as soon as it runs. Only for the run: a
// signal after it acts as by default.
class QuitOnSignals {
public:
    explicit QuitOnSignals(Shell& shell)
        : term_(g_unix_signal_add(SIGTERM, &QuitOnSignals::quit, &shell)),
          interrupt_(g_unix_signal_add(SIGINT, &QuitOnSignals::quit, &shell)) {}
    ~QuitOnSignals() {
        g_source_remove(term_);
        g_source_remove(interrupt_);
    }
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    static gboolean quit(gpointer shell) {
        static_cast<Shell*>(shell)->exit(0);
        return G_SOURCE_CONTINUE;
    }
    guint term_;
    guint interrupt_;
};

}  // namespace

Result<int> GtkShell::run(const SetupHook& setup) {
    // A start that fails takes its windows away at once: their pages would
    // go on sending commands to a program that never started, and a notice
    // of the failure must not stand in front of an empty window.
    const auto failed_start = [this](std::string message) -> Result<int> {
        {
            std::lock_guard guard(impl_->post_lock);
            impl_->accepting_posts = false;
        }
        impl_->windows.clear();
        gdk_display_flush(gdk_display_get_default());
        return fail(std::move(message));
    };
    const QuitOnSignals quit_on_signals(*this);
    WebKitWebView* first_view = nullptr;
    for (const auto& options : impl_->config.windows) {
        if (auto created = impl_->create_window(options, first_view); !created)
            return failed_start("Failed to setup app: " + created.error());
        if (!first_view) first_view = impl_->windows.back()->view();
    }
    if (impl_->windows.size() > 1)
        impl_->later_pages_timer = g_timeout_add(
            impl_->first_draw_wait_ms(),
            [](gpointer impl) -> gboolean {
                static_cast<Impl*>(impl)->later_pages_timer = 0;  // the source ends on return
                static_cast<Impl*>(impl)->load_later_pages();
                return G_SOURCE_REMOVE;
            },
            impl_.get());
    if (setup) {
        if (auto done = setup(*this); !done)
            return failed_start("Failed to setup app: error encountered during setup hook: " + done.error());
    }
    gtk_main();
    {
        std::lock_guard guard(impl_->post_lock);
        impl_->accepting_posts = false;
    }
    // Other programs see the windows go now, not when the process ends.
    for (auto& window : impl_->windows) (void)window->hide();
    gdk_display_flush(gdk_display_get_default());
    return impl_->exit_code;
}

ShellWindow* GtkShell::window(std::string_view label) { return impl_->find(label); }

void GtkShell::post(std::function<void()> task) {
    {
        std::lock_guard guard(impl_->post_lock);
        if (impl_->accepting_posts) {
            run_on_main_loop(std::move(task));
            return;
        }
    }
    // The loop will run nothing more: the task goes here, unrun, so that a
    // waiter on its answer learns it at once.
    task = nullptr;
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkShell::exit(int code) {
    std::lock_guard guard(impl_->post_lock);
    if (!impl_->accepting_posts) return;
    impl_->accepting_posts = false;
    // The last task: what was queued before it still runs.
    run_on_main_loop([this, code] {
        impl_->exit_code = code;
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

std::string_view GtkShell::origin() const { return app_origin; }

void GtkShell::emit(std::string_view event, std::string payload_json) {
    bool schedule = false;
    {
        std::lock_guard guard(impl_->event_lock);
        impl_->pending_events.emplace_back(std::string(event), std::move(payload_json));
        if (!impl_->drain_scheduled) impl_->drain_scheduled = schedule = true;
    }
    if (schedule) post([impl = impl_.get()] { impl->drain_events(); });
}

}  // namespace murenta
