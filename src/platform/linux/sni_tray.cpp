/*
 * Puts icons in the notification area by exporting each one as a D-Bus object. SniTrayHost::build
 * opens the session bus and passes it to SniItem::create, which decodes the PNG, builds the menu
 * and exports last, since the desktop may read the icon and menu path once the object is
 * registered. The watcher is told of the item when our name is owned and a watcher is present.
 * Property reads are answered from stored state; clicks and menu activations go to the handlers in
 * TraySpec. Bus callbacks carry a raw SniItem pointer, so the destructor must cut them off.
 */
#include "platform/linux/sni_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace murenta {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Serves as both the bus name and the interface name when try_register calls the watcher.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls and reads against this description before it calls us, so a new
// property or method needs an entry here as well as a branch in property() or handle_method(). The
// names are matched as plain strings, and nothing at build time catches a mismatch.
constexpr const char* kItemIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// RAII owners for the GLib objects this file holds.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// unique_ptr does not run its deleter on null, so these deleters need no check of their own, and
// an ErrorPtr may be made from an error that was never set.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Copies the message and leaves the error with the caller, whose ErrorPtr frees it afterwards.
std::string error_text(GError* error, const char* fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

// The icon as the protocol carries it: one (width, height, ARGB32 pixels in
// network byte order, straight alpha) entry.
Result<VariantPtr> decode_icon_pixmap(const std::vector<unsigned char>& png) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* raw_error = nullptr;
    // Empty input skips the write and is left to fail below, at the close or at the missing
    // pixbuf.
    if (!png.empty() && !gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw_error)) {
        ErrorPtr error(raw_error);
        gdk_pixbuf_loader_close(loader.get(), nullptr);  // a loader must be closed, even a failed one
        return fail(error_text(error.get(), "Unrecognized image file format"));
    }
    if (!gdk_pixbuf_loader_close(loader.get(), &raw_error)) {
        ErrorPtr error(raw_error);
        return fail(error_text(error.get(), "Unrecognized image file format"));
    }
    // Borrowed from the loader, which has to stay alive until the pixels have been copied. Null
    // when the data held no complete image.
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) return fail("Unrecognized image file format");
    // A PNG without alpha decodes to three channels; the protocol wants four.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!pixbuf) return fail("Not enough memory to load image");

    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    // Rows may be padded, so each one is found through the stride and not through width * 4.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    std::vector<guint8> argb;
    // The cast comes first so that the product is computed in size_t and not in int. A 22 by 22
    // icon takes 22 * 22 * 4 = 1936 bytes.
    argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* px = row + static_cast<std::size_t>(x) * 4;
            // The pixbuf stores R, G, B, A and the protocol wants A first: an opaque pixel 10, 20,
            // 30, 255 becomes 255, 10, 20, 30. Writing single bytes gives network order on any
            // machine.
            argb.insert(argb.end(), {px[3], px[0], px[1], px[2]});
        }
    }
    // Copies the pixels, so argb may go away on return. The new value is floating and is taken
    // over by the tuple built around it.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add_value(&list, g_variant_new("(ii@ay)", width, height, bytes));
    // The builder's result is floating; sinking it gives VariantPtr the one full reference it will
    // release.
    return VariantPtr(g_variant_ref_sink(g_variant_builder_end(&list)));
}

// One icon in the notification area: the exported item, its bus name and its
// menu. Lives at a fixed address (the bus callbacks hold `this`).
class SniItem {
    // Lets make_unique reach a public constructor while keeping creation inside the class: outside
    // code cannot name Key, and the explicit constructor stops it from passing {} instead. An item
    // therefore comes from create(), which returns it only after every step has succeeded.
    struct Key {
        explicit Key() = default;
    };

public:
    static Result<std::unique_ptr<SniItem>> create(GDBusConnection* bus, TraySpec spec, int serial);
    SniItem(Key, GDBusConnection* bus, TraySpec spec, int serial);
    ~SniItem();
    SniItem(const SniItem&) = delete;
    SniItem& operator=(const SniItem&) = delete;

private:
    // Passed by address as the signal's user data, so it must not move. menu_entries_ holds it
    // through unique_ptr for that reason: when the vector grows, only the pointers are moved. It
    // owns one reference to item, released in the destructor after the handler is disconnected.
    struct MenuEntryHook {
        SniItem* owner;
        std::string id;
        DbusmenuMenuitem* item;
        gulong handler;
    };

    Result<void> export_item();
    void build_menu();
    void try_register();
    void report_icon_event(TrayIconEventKind kind, TrayMouseButton button);

    GVariant* property(const char* name) const;
    void handle_method(const char* method, GDBusMethodInvocation* invocation);

    static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant*, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                     GError**, gpointer self);
    static void on_menu_item_activated(DbusmenuMenuitem*, guint, gpointer hook);

    GObjectPtr<GDBusConnection> bus_;
    TraySpec spec_;
    // Members are initialized in declaration order, and menu_path_ and registered_as_ are computed
    // from the strings declared before them, so this order has to stay.
    std::string bus_name_;
    std::string object_path_;
    std::string menu_path_;
    // Where the watcher is told to find us: the bus name for the first item
    // (its object lives at the protocol's well-known path), the object path
    // for further ones.
    std::string registered_as_;
    VariantPtr icon_pixmap_;
    NodeInfoPtr introspection_;
    // For this and the two ids below, zero means not acquired. The destructor relies on that to
    // undo only what a partly finished create() had reached.
    guint object_id_ = 0;
    guint name_owner_id_ = 0;
    guint watcher_watch_id_ = 0;
    bool name_owned_ = false;
    bool watcher_present_ = false;
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<DbusmenuServer> menu_server_;
    GObjectPtr<DbusmenuMenuitem> menu_root_;
    std::vector<std::unique_ptr<MenuEntryHook>> menu_entries_;
};

// Derives every name from the serial. With process id 4242, serial 1 gives the name
// org.kde.StatusNotifierItem-4242-1 and the path /StatusNotifierItem, and registers by name.
// Serial 2 gives the path /StatusNotifierItem/2 and the menu path /StatusNotifierItem/2/Menu, and
// registers by path. The extra reference on the bus keeps the connection alive as long as the
// item.
SniItem::SniItem(Key, GDBusConnection* bus, TraySpec spec, int serial)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      spec_(std::move(spec)),
      bus_name_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(serial)),
      object_path_(serial == 1 ? std::string(kItemPath) : std::string(kItemPath) + "/" + std::to_string(serial)),
      menu_path_(object_path_ + "/Menu"),
      registered_as_(serial == 1 ? bus_name_ : object_path_),
      cancellable_(g_cancellable_new()) {}

Result<std::unique_ptr<SniItem>> SniItem::create(GDBusConnection* bus, TraySpec spec, int serial) {
    auto item = std::make_unique<SniItem>(Key{}, bus, std::move(spec), serial);
    auto pixmap = decode_icon_pixmap(item->spec_.icon_png);
    if (!pixmap) return fail(pixmap.error());
    item->icon_pixmap_ = std::move(*pixmap);
    item->build_menu();
    // On failure the unique_ptr destroys the item, and its destructor takes back the menu hooks
    // and whatever was registered.
    if (auto exported = item->export_item(); !exported) return fail(exported.error());
    return item;
}

void SniItem::build_menu() {
    menu_root_.reset(dbusmenu_menuitem_new());
    for (const TrayMenuEntry& entry : spec_.menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        // The root takes its own reference to the child; the one from dbusmenu_menuitem_new stays
        // with us and goes into the hook.
        dbusmenu_menuitem_child_append(menu_root_.get(), item);
        auto hook = std::make_unique<MenuEntryHook>(MenuEntryHook{this, entry.id, item, 0});
        hook->handler = g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                         G_CALLBACK(on_menu_item_activated), hook.get());
        menu_entries_.push_back(std::move(hook));  // keeps our reference to the item
    }
    menu_server_.reset(dbusmenu_server_new(menu_path_.c_str()));
    dbusmenu_server_set_root(menu_server_.get(), menu_root_.get());
}

Result<void> SniItem::export_item() {
    GError* raw_error = nullptr;
    introspection_.reset(g_dbus_node_info_new_for_xml(kItemIntrospection, &raw_error));
    if (!introspection_) {
        ErrorPtr error(raw_error);
        return fail(error_text(error.get(), "invalid introspection data"));
    }
    // There is no setter because every property is declared read-only.
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_.get(), object_path_.c_str(),
                                                   introspection_->interfaces[0], &vtable, this, nullptr,
                                                   &raw_error);
    if (object_id_ == 0) {
        ErrorPtr error(raw_error);
        return fail(error_text(error.get(), "cannot export the tray icon"));
    }

    // Neither callback runs after g_bus_unown_name / g_bus_unwatch_name, so
    // `this` outlives every call.
    name_owner_id_ = g_bus_own_name_on_connection(
        bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer self) {
            auto* item = static_cast<SniItem*>(self);
            item->name_owned_ = true;
            item->try_register();
        },
        [](GDBusConnection*, const char*, gpointer self) { static_cast<SniItem*>(self)->name_owned_ = false; },
        this, nullptr);
    // This and the name request finish in either order. Each sets its own flag and calls
    // try_register, so the one that comes second does the registering. If the watcher leaves and a
    // new one appears, the flag goes false and true again and the item registers once more.
    watcher_watch_id_ = g_bus_watch_name_on_connection(
        bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer self) {
            auto* item = static_cast<SniItem*>(self);
            item->watcher_present_ = true;
            item->try_register();  // also when a tray host starts after us
        },
        [](GDBusConnection*, const char*, gpointer self) { static_cast<SniItem*>(self)->watcher_present_ = false; },
        this, nullptr);
    return {};
}

SniItem::~SniItem() {
    // Ends a registration call still in flight. Its completion may run after the item is gone,
    // which is why that callback is given no user data and only releases the reply or the error.
    g_cancellable_cancel(cancellable_.get());
    if (watcher_watch_id_ != 0) g_bus_unwatch_name(watcher_watch_id_);
    if (name_owner_id_ != 0) g_bus_unown_name(name_owner_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    // A menu event may still be queued in the main loop; it must not reach us.
    for (auto& hook : menu_entries_) {
        g_signal_handler_disconnect(hook->item, hook->handler);
        g_object_unref(hook->item);
    }
}

// Does nothing until both conditions hold: the watcher may look the item up under its bus name, so
// registering before the name is owned could point at nothing. The call does not start a watcher
// that is not running.
void SniItem::try_register() {
    if (!name_owned_ || !watcher_present_) return;
    // The watcher's answer changes nothing here: a watcher that refuses us
    // leaves the icon exported, waiting for the next one.
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", registered_as_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* raw_error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
            ErrorPtr error(raw_error);
            if (reply) g_variant_unref(reply);
        },
        nullptr);
}

// Each branch returns a reference that GDBus consumes, usually a floating one. The icon is kept
// for later reads, so it is returned with an extra reference; without that, the first read would
// use up our own. Null means the name is unknown.
GVariant* SniItem::property(const char* name) const {
    const std::string_view n(name);
    auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
    // An empty array has no element to take its type from, so the type is given explicitly.
    auto no_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return text(spec_.id);
    if (n == "Title") return text(spec_.tooltip);
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return g_variant_ref(icon_pixmap_.get());
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
        return g_variant_new_string("");
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), spec_.tooltip.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(menu_path_.c_str());
    return nullptr;
}

GVariant* SniItem::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer self) {
    GVariant* value = static_cast<SniItem*>(self)->property(name);
    // GDBus expects an error to be set whenever the getter returns null.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
    return value;
}

void SniItem::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<SniItem*>(self)->handle_method(method, invocation);
}

void SniItem::handle_method(const char* method, GDBusMethodInvocation* invocation) {
    // Answer first: the handler may take a while (it shows a window) and the
    // desktop should not wait on it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view m(method);
    if (m == "Activate") {
        report_icon_event(TrayIconEventKind::click, TrayMouseButton::left);
    } else if (m == "SecondaryActivate") {
        report_icon_event(TrayIconEventKind::click, TrayMouseButton::middle);
    } else if (m == "ContextMenu") {
        // Desktops open the exported menu themselves; this reports the click.
        report_icon_event(TrayIconEventKind::click, TrayMouseButton::right);
    }
    // Scroll has no counterpart among the tray's events.
}

void SniItem::report_icon_event(TrayIconEventKind kind, TrayMouseButton button) {
    if (!spec_.on_icon_event) return;
    // The protocol reports a finished click; the handler sees the press and
    // the release, as a native tray reports them.
    spec_.on_icon_event(TrayIconEvent{kind, button, TrayButtonState::down});
    spec_.on_icon_event(TrayIconEvent{kind, button, TrayButtonState::up});
}

void SniItem::on_menu_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* hook = static_cast<MenuEntryHook*>(data);
    // The hook carries the entry's own id, so the handler does not depend on labels or positions.
    // An empty handler drops the event.
    if (hook->owner->spec_.on_menu_event) hook->owner->spec_.on_menu_event(TrayMenuEvent{hook->id});
}

// Owns the connection and the items built on it; destroying the host removes its icons.
class SniTrayHost final : public TrayHost {
public:
    Result<void> build(TraySpec spec) override {
        // Connects once and reuses the connection. After a failed attempt bus_ is still null, so
        // the next build tries again.
        if (!bus_) {
            GError* raw_error = nullptr;
            bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
            if (!bus_) {
                ErrorPtr error(raw_error);
                return fail(error_text(error.get(), "cannot connect to the session bus"));
            }
        }
        auto item = SniItem::create(bus_.get(), std::move(spec), next_serial_);
        if (!item) return fail(item.error());
        // Advanced only after success, so a failed first build leaves serial 1, and with it the
        // well-known path, to the next attempt.
        ++next_serial_;
        items_.push_back(std::move(*item));
        return {};
    }

private:
    GObjectPtr<GDBusConnection> bus_;
    std::vector<std::unique_ptr<SniItem>> items_;
    int next_serial_ = 1;
};

}  // namespace

std::unique_ptr<TrayHost> make_sni_tray_host() { return std::make_unique<SniTrayHost>(); }

}  // namespace murenta
