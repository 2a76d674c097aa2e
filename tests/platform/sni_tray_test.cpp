// The freedesktop tray on a real session bus. The test plays the desktop's
// tray host: it owns org.kde.StatusNotifierWatcher on a connection of its
// own, takes the item's registration, reads its properties and menu, and
// clicks like a user would.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/tray.h"
#include "platform/icons.h"
#include "platform/linux/sni_tray.h"
#include "support/patience.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;

// Lets a std::unique_ptr hold one reference to a GVariant. The pointer must own the reference it
// is given: a value from a full-reference getter fits, but a borrowed child or a string inside it
// does not. unique_ptr skips the deleter on null, so an empty VariantPtr needs no check here.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The same idea for GObject references. It takes a gpointer, so one deleter serves connections,
// subprocesses and streams alike. It drops a single reference, and the object lives on if GLib
// still holds another.
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Runs the main loop until `done` holds or the time is up (a guard against a
// hang, not a speed check, stretched by the tests' patience).
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + testing::patient(limit);
    // The tick does no work of its own. A blocking g_main_context_iteration returns only after
    // something was dispatched, so without a source firing every 10 ms a silent bus would keep the
    // loop from looking at the deadline again.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // The condition is evaluated once more after the loop, so a predicate must bear being called
    // again after it has returned true. It also means that a condition met by the very last
    // iteration counts even if the deadline has passed.
    return done();
}

// Where no session bus is given (a developer's shell without one), the
// tests start a private one for the run and stop it afterwards.
class SessionBusEnvironment : public ::testing::Environment {
public:
    // GoogleTest runs this before the first test, so the address is in the environment before a
    // fixture or a tray opens the session bus. An address that is set but empty counts as none
    // given.
    void SetUp() override {
        const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (given && *given) return;
        GError* error = nullptr;
        const auto flags =
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
        // --nofork keeps the daemon as our direct child, so the process that TearDown() ends is
        // the bus itself. --print-address=1 writes the address to the stdout pipe that is read
        // below.
        daemon_.reset(g_subprocess_new(flags, &error, "dbus-daemon", "--session", "--nofork", "--print-address=1",
                                       nullptr));
        ASSERT_TRUE(daemon_) << (error ? error->message : "dbus-daemon did not start");
        GObjectPtr<GDataInputStream> out(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
        // Blocks until the daemon has printed its address, which doubles as the wait for it to be
        // ready. A null line means a read error or the end of output without an address.
        gchar* line = g_data_input_stream_read_line_utf8(out.get(), nullptr, nullptr, &error);
        ASSERT_TRUE(line) << (error ? error->message : "no bus address");
        setenv("DBUS_SESSION_BUS_ADDRESS", line, 1);
        g_free(line);
    }
    // A bus that was given from outside leaves daemon_ empty and is not touched.
    void TearDown() override {
        if (daemon_) g_subprocess_force_exit(daemon_.get());
    }

private:
    GObjectPtr<GSubprocess> daemon_;
};

// GoogleTest owns the environments it is given.
[[maybe_unused]] const auto* const kSessionBus = ::testing::AddGlobalTestEnvironment(new SessionBusEnvironment);

// The introspection data that GDBus checks incoming calls and property reads against before they
// reach on_method and on_property. The constructor uses the first interface in it, so another
// interface must come after this one.
constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// One RegisterStatusNotifierItem call: the unique bus name it came from and the argument it
// passed. Both are copies, since the strings GDBus hands over belong to the message.
struct Registration {
    std::string sender;
    std::string service;
};

// The desktop's side, on its own bus connection. Several test processes may
// run at once on one bus; the watcher name is queued for, so each test holds
// it alone while it checks registrations.
class FakeWatcher {
public:
    // Opens a connection of its own instead of the shared one from g_bus_get_sync, so calls to the
    // item really cross the bus and the two sides have different unique names. The object is
    // exported here, but the watcher name is not requested until acquire(), so an instance can
    // also serve as a plain bus client.
    FakeWatcher() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the bus, which gives the connection
            // its unique name. Without it this would be a peer-to-peer connection that can't own
            // names.
            bus_.reset(g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error));
            g_free(address);
        }
        if (!bus_) {
            ADD_FAILURE() << "no session bus: " << (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
        // The object is in place before acquire() asks for the name, so an item that calls as soon
        // as the name appears finds it there. `this` is the user data for both handlers, hence the
        // object must stay at one address.
        object_id_ = g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher", node_->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
    }

    // Goes back through acquire() and the constructor. An id of zero marks a step that did not
    // happen. The name and the object go first, as both need the connection, and the flush sends
    // what is still queued before the close.
    ~FakeWatcher() {
        if (owner_id_) g_bus_unown_name(owner_id_);
        if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
        if (bus_) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
        if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
        if (node_) g_dbus_node_info_unref(node_);
    }
    // GDBus holds `this` as callback data, and the ids are released in the destructor, so a copy
    // would release the same name and object twice.
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    // Takes org.kde.StatusNotifierWatcher, waiting in the queue behind any
    // other test process that holds it.
    bool acquire() {
        // With no flags set, the request neither replaces the current owner nor gives up when
        // there is one: it waits in the bus's queue. The callback comes from the main loop, which
        // is why acquire() has to spin.
        owner_id_ = g_bus_own_name_on_connection(
            bus_.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer self) { static_cast<FakeWatcher*>(self)->owned_ = true; },
            nullptr, this, nullptr);
        // The limit is longer than the usual 20 s because the wait may span a whole test in
        // another process.
        return spin_until([this] { return owned_; }, 120s);
    }

    // Waits for a registration of `service`; returns it, or an empty one.
    Registration wait_for_registration(const std::string& service, std::size_t after = 0) {
        Registration found;
        // Rescans from `after` on each turn, while on_method appends entries as the loop runs.
        // With `after` at 1 and two entries, only index 1 is looked at. On a timeout `found` keeps
        // its empty service, which callers test for.
        spin_until([&] {
            for (std::size_t i = after; i < registrations_.size(); ++i)
                if (registrations_[i].service == service) {
                    found = registrations_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::size_t registration_count() const { return registrations_.size(); }

    // A method call, answered while the main loop runs (the item lives in
    // this process, so a blocking call would never be served).
    VariantPtr call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                    GVariant* params, std::string* error_text = nullptr) {
        // Lives on this stack frame and is filled by the callback through a raw pointer, so the
        // frame has to outlast the call.
        struct Pending {
            bool done = false;
            VariantPtr reply;
            std::string error;
        } pending;
        // The call consumes the floating reference of `params`, so callers pass a fresh
        // g_variant_new and don't free it. The 10000 ms timeout lies below the 20 s limit of
        // spin_until: an unanswered call ends with an error, and the callback runs, while
        // `pending` still exists.
        g_dbus_connection_call(
            bus_.get(), dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            10000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* error = nullptr;
                // Returns null and sets `error` on failure, so exactly one of reply and error ends
                // up filled.
                p->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
                if (error) {
                    p->error = error->message;
                    g_error_free(error);
                }
                p->done = true;
            },
            &pending);
        spin_until([&] { return pending.done; });
        if (error_text) *error_text = pending.error;
        // Passing `error_text` says that the caller expects or tolerates a failure. Without it a
        // failed call marks the test as failed, though the test goes on and gets a null reply.
        if (!pending.reply && !error_text) ADD_FAILURE() << method << ": " << pending.error;
        // The move has to be written out: `reply` is a member of a local, which the language does
        // not move implicitly on return, and a unique_ptr can't be copied.
        return std::move(pending.reply);
    }

    // Asks the bus daemon itself, so the answer does not depend on the owner of the name
    // responding. A failed call reads as false.
    bool name_has_owner(const std::string& name) {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", name.c_str()));
        // The "b" format writes a gboolean, which is an int, so a C++ bool can't be passed in its
        // place.
        gboolean has = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &has);
        return has;
    }

private:
    // Runs in the main loop of the thread that registered the object, the same one that reads
    // registrations_, so no lock is needed.
    static void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // "&s" borrows the string from `params`; push_back copies it into the Registration
            // before the message is released.
            g_variant_get(params, "(&s)", &service);
            static_cast<FakeWatcher*>(self)->registrations_.push_back({sender, service});
        }
        // Every method is answered with an empty reply, host registration included, as a caller
        // left without one would wait for its timeout. This also hands the invocation back to
        // GDBus.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Each branch returns a new floating value, which GDBus takes over. The last line answers for
    // ProtocolVersion, the one name in the XML that is left.
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                 GError**, gpointer) {
        const std::string_view n(name);
        // The explicit length 0 makes an empty string array; a length of -1 would have GLib walk
        // the null pointer looking for a terminator.
        if (n == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        return g_variant_new_int32(0);
    }

    GObjectPtr<GDBusConnection> bus_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_id_ = 0;
    guint owner_id_ = 0;
    // Set by the name-acquired callback; acquire() polls it.
    bool owned_ = false;
    // In order of arrival, with repeated registrations kept, so an index taken earlier stays valid
    // as a starting point.
    std::vector<Registration> registrations_;
};

struct ActionLog {
    int toggles = 0;
    int shows = 0;
    std::vector<int> exits;

    TrayActions actions() {
        // The lambdas capture `this`, so the log must stay where it is and outlive any use of the
        // actions it handed out.
        return TrayActions{[this] { ++toggles; }, [this] { ++shows; }, [this](int code) { exits.push_back(code); }};
    }
};

// The process id keeps test processes on one bus apart, and the suffix stays 1 for each tray built
// here. Process 4242 gives "org.kde.StatusNotifierItem-4242-1".
std::string own_item_name() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

// The unique name of the process-wide session connection, not of a FakeWatcher's. Comparing it
// with a registration's sender shows which connection the item registered from. The name is copied
// before the reference is dropped, and without a bus it is empty.
std::string own_unique_name() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string name = bus ? g_dbus_connection_get_unique_name(bus) : "";
    if (bus) g_object_unref(bus);
    return name;
}

// Reads all properties in one call. A failed call yields an empty map, so tests check count()
// before at().
std::map<std::string, VariantPtr> item_properties(FakeWatcher& watcher, const std::string& item) {
    std::map<std::string, VariantPtr> props;
    auto reply = watcher.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!reply) return props;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a{sv})", &iter);
    const gchar* key = nullptr;
    // g_variant_iter_next hands over a new reference to each value, which the map's VariantPtr
    // adopts. g_variant_iter_loop would release the value itself on the next turn and does not fit
    // here. The "&s" key is borrowed and copied by the map.
    GVariant* value = nullptr;
    while (g_variant_iter_next(iter, "{&sv}", &key, &value)) props[key].reset(value);
    g_variant_iter_free(iter);
    return props;
}

std::string string_of(const std::map<std::string, VariantPtr>& props, const char* key) {
    auto it = props.find(key);
    // A property that is absent and one of another type look the same to the caller, and the text
    // shows up readably in a failed comparison.
    if (it == props.end() || !g_variant_is_of_type(it->second.get(), G_VARIANT_TYPE_STRING)) return "<missing>";
    return g_variant_get_string(it->second.get(), nullptr);
}

// The defaults are those of the dbusmenu protocol, where a server may leave out a property that
// has its default value: an entry without "enabled" or "visible" is both, and one without "type"
// is a standard entry.
struct MenuItem {
    int id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
    bool visible = true;
    int children = 0;
};

// The menu's top level as the desktop reads it before showing it.
std::vector<MenuItem> menu_layout(FakeWatcher& watcher, const std::string& item, const std::string& menu_path) {
    std::vector<MenuItem> items;
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
    // every property.
    auto reply = watcher.call(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return items;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
    // The "@" formats return new references, so each one gets an owner at once. `root` itself
    // stays usable while root_owner lives.
    VariantPtr root_owner(root);
    // A node is (id, properties, children), so index 2 is the array of children.
    VariantPtr children(g_variant_get_child_value(root, 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        VariantPtr boxed(g_variant_get_child_value(children.get(), i));
        // Each child travels inside a variant, and this takes the (ia{sv}av) node out of its box.
        VariantPtr child(g_variant_get_variant(boxed.get()));
        MenuItem entry;
        GVariant* props = nullptr;
        GVariant* grand = nullptr;
        g_variant_get(child.get(), "(i@a{sv}@av)", &entry.id, &props, &grand);
        VariantPtr props_owner(props), grand_owner(grand);
        const gchar* text = nullptr;
        // The lookup returns false when the key is missing or has another type, and the entry then
        // keeps its default.
        if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
        if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
        gboolean flag = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
        if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
        // Counts direct children only; a plain entry has none, a submenu would have some.
        entry.children = static_cast<int>(g_variant_n_children(grand));
        items.push_back(entry);
    }
    return items;
}

// Sends what a desktop sends when an entry is picked, with an empty payload and timestamp 0. A
// call that fails is reported by call(). The action may run after the reply, so tests wait for its
// effect with spin_until.
void click_menu_item(FakeWatcher& watcher, const std::string& item, const std::string& menu_path, int id) {
    watcher.call(item, menu_path, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

// Builds the program's tray on the freedesktop host, as start-up does.
struct BuiltTray {
    std::unique_ptr<TrayHost> host = make_sni_tray_host();
    ActionLog log;
    std::string stdout_text;
    // Starts out as a failure, so a true result can only come from build_tray.
    Result<void> result = fail("not built");

    // stdout is captured around build_tray alone, so stdout_text holds what that call printed and
    // nothing from the test. The actions point into `log`, which ties a BuiltTray to its place in
    // memory.
    BuiltTray() {
        ::testing::internal::CaptureStdout();
        result = build_tray(*host, tray_icon_png(), log.actions());
        stdout_text = ::testing::internal::GetCapturedStdout();
    }
};

// Gives each test a fresh connection with no registrations. The watcher name is not held until the
// test calls acquire().
class SniTray : public ::testing::Test {
protected:
    FakeWatcher watcher;
};

TEST_F(SniTray, RegistersWithTheWatcherAndShowsIdTooltipAndIcon) {
    ASSERT_TRUE(watcher.acquire());
    BuiltTray tray;
    ASSERT_TRUE(tray.result) << tray.result.error();
    EXPECT_EQ(tray.stdout_text, "[murenta] tray criado\n");

    const Registration reg = watcher.wait_for_registration(own_item_name());
    // Stops here if nothing registered in time, as every later check talks to this name.
    ASSERT_EQ(reg.service, own_item_name());
    EXPECT_EQ(reg.sender, own_unique_name());

    const auto props = item_properties(watcher, own_item_name());
    EXPECT_EQ(string_of(props, "Id"), "main-tray");
    EXPECT_EQ(string_of(props, "Title"), "Murenta");
    EXPECT_EQ(string_of(props, "Category"), "ApplicationStatus");
    EXPECT_EQ(string_of(props, "Status"), "Active");
    ASSERT_TRUE(props.count("ItemIsMenu"));
    // With ItemIsMenu false the desktop sends Activate on a left click instead of opening the
    // menu.
    EXPECT_FALSE(g_variant_get_boolean(props.at("ItemIsMenu").get()));
    ASSERT_TRUE(props.count("Menu"));
    EXPECT_TRUE(g_variant_is_of_type(props.at("Menu").get(), G_VARIANT_TYPE_OBJECT_PATH));

    ASSERT_TRUE(props.count("ToolTip"));
    const gchar* tip_title = nullptr;
    // The tooltip is (icon name, icon pixmaps, title, text), so index 2 is the title. The borrowed
    // string lives as long as `props`.
    g_variant_get_child(props.at("ToolTip").get(), 2, "&s", &tip_title);
    EXPECT_STREQ(tip_title, "Murenta");

    // The icon: one 32 x 32 image, ARGB in network byte order, the same
    // pixels as the embedded PNG.
    ASSERT_TRUE(props.count("IconPixmap"));
    GVariant* pixmaps = props.at("IconPixmap").get();
    ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    VariantPtr bytes_owner(bytes);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    gsize length = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &length, 1));
    // 4096 bytes. The comparison below indexes the array without further checks, so a shorter one
    // has to end the test here.
    ASSERT_EQ(length, 32u * 32u * 4u);

    const auto png = tray_icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // The pixbuf belongs to the loader, so the loader is released only after the pixels have been
    // compared.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    const guint8* rgba = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    int mismatches = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Decoded rows may be padded, hence the stride, while the D-Bus array is packed: pixel
            // x = 1, y = 2 sits at byte (64 + 1) * 4 = 260 there. Four bytes per source pixel
            // means that the embedded PNG must have an alpha channel.
            const guint8* s = rgba + y * stride + x * 4;
            const guint8* d = argb + (y * 32 + x) * 4;
            // Alpha moves from the last byte to the first: RGBA 10 20 30 ff has to arrive as ff 10
            // 20 30. Mismatches are counted so that a wrong byte order gives one failure instead
            // of up to 1024.
            if (d[0] != s[3] || d[1] != s[0] || d[2] != s[1] || d[3] != s[2]) ++mismatches;
        }
    g_object_unref(loader);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(SniTray, ActivateIsALeftClickThatShowsTheMainWindow) {
    ASSERT_TRUE(watcher.acquire());
    BuiltTray tray;
    ASSERT_TRUE(tray.result) << tray.result.error();
    ASSERT_FALSE(watcher.wait_for_registration(own_item_name()).service.empty());

    const std::string item = own_item_name();
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 7));
    EXPECT_TRUE(spin_until([&] { return tray.log.shows == 1; }));

    // A right click (the desktop shows the menu itself), a middle click and a
    // scroll show nothing. The handler runs before the reply comes back.
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 5, 7));
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
                 g_variant_new("(ii)", 5, 7));
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
                 g_variant_new("(is)", 120, "vertical"));
    // No spin is needed: each call above returned after its reply, and so after its handler.
    EXPECT_EQ(tray.log.shows, 1);

    // Each activation shows the window again (a hidden one comes back).
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    EXPECT_EQ(tray.log.shows, 2);
    EXPECT_EQ(tray.log.toggles, 0);
    EXPECT_TRUE(tray.log.exits.empty());
}

TEST_F(SniTray, MenuHasTheThreeEntriesInOrderAndClicksReachTheirActions) {
    ASSERT_TRUE(watcher.acquire());
    BuiltTray tray;
    ASSERT_TRUE(tray.result) << tray.result.error();
    const std::string item = own_item_name();
    ASSERT_FALSE(watcher.wait_for_registration(item).service.empty());
    const auto props = item_properties(watcher, item);
    ASSERT_TRUE(props.count("Menu"));
    const std::string menu_path = g_variant_get_string(props.at("Menu").get(), nullptr);

    std::vector<MenuItem> layout;
    // The menu is published as soon as the library has the bus; wait for it.
    ASSERT_TRUE(spin_until([&] {
        std::string error;
        // Passing `error` keeps the tries made before the menu exists from failing the test. Once
        // one succeeds, menu_layout reads the menu again and reports any failure.
        auto reply = watcher.call(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
        return reply != nullptr;
    }));
    layout = menu_layout(watcher, item, menu_path);
    // The indexing below relies on three entries, so this has to stop the test.
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[0].label, "Abrir Murenta");
    EXPECT_EQ(layout[1].label, "\U0001F399\uFE0F Iniciar grava\u00E7\u00E3o");
    EXPECT_EQ(layout[2].label, "\u23FB Sair");
    for (const MenuItem& entry : layout) {
        EXPECT_TRUE(entry.type.empty() || entry.type == "standard") << entry.label;
        EXPECT_TRUE(entry.enabled) << entry.label;
        EXPECT_TRUE(entry.visible) << entry.label;
        EXPECT_EQ(entry.children, 0) << entry.label;
    }

    // The ids come from the layout just read, since the library numbers the entries. Quit can be
    // clicked first because the log only records the exit code and the tray keeps running.
    click_menu_item(watcher, item, menu_path, layout[2].id);  // quit
    EXPECT_TRUE(spin_until([&] { return tray.log.exits.size() == 1; }));
    // The EXPECT above does not stop the test, so this guards the access to exits[0].
    ASSERT_EQ(tray.log.exits.size(), 1u);
    EXPECT_EQ(tray.log.exits[0], 0);
    EXPECT_EQ(tray.log.shows, 0);
    EXPECT_EQ(tray.log.toggles, 0);

    click_menu_item(watcher, item, menu_path, layout[0].id);  // show
    EXPECT_TRUE(spin_until([&] { return tray.log.shows == 1; }));

    click_menu_item(watcher, item, menu_path, layout[1].id);  // toggle_rec
    EXPECT_TRUE(spin_until([&] { return tray.log.toggles == 1; }));
    // Sent after the first toggle has been seen, so the count of 2 shows that each click arrived
    // by itself.
    click_menu_item(watcher, item, menu_path, layout[1].id);  // again: stops
    EXPECT_TRUE(spin_until([&] { return tray.log.toggles == 2; }));

    // The label stays the same after a recording started.
    EXPECT_EQ(menu_layout(watcher, item, menu_path)[1].label, layout[1].label);
    EXPECT_EQ(tray.log.shows, 1);
    EXPECT_EQ(tray.log.exits.size(), 1u);
}

TEST(SniTrayWatcher, WaitsWithoutAWatcherAndRegistersWhenOneAppears) {
    // Built while this test holds no watcher name: there may be no tray host
    // on the bus at all, and building must still succeed quietly.
    FakeWatcher bus_user;  // a plain bus client for the checks
    ::testing::internal::CaptureStderr();
    BuiltTray tray;
    const std::string item = own_item_name();
    // stderr stays captured until the item owns its name, so messages from the asynchronous export
    // are caught too, not just those from build_tray.
    const bool exported = spin_until([&] { return bus_user.name_has_owner(item); });
    // Taken before the first assertion, so a failing one can't leave the test with stderr still
    // redirected.
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tray.result) << tray.result.error();
    EXPECT_EQ(tray.stdout_text, "[murenta] tray criado\n");
    EXPECT_EQ(stderr_text, "");
    ASSERT_TRUE(exported);
    EXPECT_EQ(string_of(item_properties(bus_user, item), "Id"), "main-tray");

    // On the heap so that it can be destroyed in the middle of the test, as a tray host that goes
    // away.
    auto watcher = std::make_unique<FakeWatcher>();
    ASSERT_TRUE(watcher->acquire());
    EXPECT_EQ(watcher->wait_for_registration(item).service, item);

    // The tray host restarts: the item registers with the new one too.
    watcher.reset();
    // Begins with an empty list of registrations, so a match below can't be left over from the
    // first watcher.
    FakeWatcher restarted;
    ASSERT_TRUE(restarted.acquire());
    EXPECT_EQ(restarted.wait_for_registration(item).service, item);
}

TEST(SniTrayWatcher, DestroyingTheHostTakesTheIconOffTheBus) {
    FakeWatcher bus_user;
    const std::string item = own_item_name();
    {
        BuiltTray tray;
        ASSERT_TRUE(tray.result) << tray.result.error();
        ASSERT_TRUE(spin_until([&] { return bus_user.name_has_owner(item); }));
    }
    // The release of the name reaches the bus asynchronously, so the test waits for it instead of
    // asking once.
    EXPECT_TRUE(spin_until([&] { return !bus_user.name_has_owner(own_item_name()); }));
    // The object is gone from our connection as well.
    std::string error;
    // Addressed to the connection's unique name: the item's own name has no owner by now, so a
    // call to that would fail even if the object were still exported.
    auto reply = bus_user.call(own_unique_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), &error);
    EXPECT_FALSE(reply);
    EXPECT_FALSE(error.empty());
    error.clear();
    // The menu is an object with its own path, so its removal is checked separately.
    reply = bus_user.call(own_unique_name(), "/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    EXPECT_FALSE(reply);
    EXPECT_FALSE(error.empty());
}

TEST(SniTrayBuild, AnUnreadableIconFailsWithTheDecoderTextAndLogsNothing) {
    // No bytes at all, bytes in no image format, and the first 40 bytes of the real icon, which
    // begin like an image but break off.
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
        {"empty", {}},
        {"not an image", {'h', 'e', 'l', 'l', 'o'}},
        {"cut short", std::vector<unsigned char>(tray_icon_png().begin(), tray_icon_png().begin() + 40)},
    };
    for (const auto& [what, bytes] : cases) {
        auto host = make_sni_tray_host();
        ActionLog log;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto built = build_tray(*host, bytes, log.actions());
        // Both captures end before the assertions, because ASSERT_FALSE returns from the test at
        // once.
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(built) << what;
        EXPECT_FALSE(built.error().empty()) << what;
        EXPECT_EQ(out, "") << what;
        EXPECT_EQ(err, "") << what;
    }
}

TEST_F(SniTray, QuitFromTheMenuEndsTheProgramWithCodeZero) {
    ASSERT_TRUE(watcher.acquire());
    GError* error = nullptr;
    GObjectPtr<GSubprocess> program(
        g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, MURENTA_TRAY_QUIT_PROBE, nullptr));
    ASSERT_TRUE(program) << (error ? error->message : "");
    // GSubprocess gives the process id as text, so this is the name that own_item_name() would
    // build inside the program.
    const std::string item = std::string("org.kde.StatusNotifierItem-") +
                             g_subprocess_get_identifier(program.get()) + "-1";

    const Registration reg = watcher.wait_for_registration(item);
    ASSERT_EQ(reg.service, item);
    // The item belongs to another process, so it must not come from this one's connection.
    EXPECT_NE(reg.sender, own_unique_name());
    const auto props = item_properties(watcher, item);
    ASSERT_TRUE(props.count("Menu"));
    const std::string menu_path = g_variant_get_string(props.at("Menu").get(), nullptr);
    std::vector<MenuItem> layout;
    ASSERT_TRUE(spin_until([&] {
        std::string call_error;
        if (!watcher.call(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &call_error))
            return false;
        // Waits for all three entries and not just for an answer, since the menu may be readable
        // before it is filled.
        layout = menu_layout(watcher, item, menu_path);
        return layout.size() == 3;
    }));
    ASSERT_EQ(layout[2].label, "\u23FB Sair");
    click_menu_item(watcher, item, menu_path, layout[2].id);

    bool ended = false;
    // Waits asynchronously because the main loop has to keep running to answer the program's bus
    // calls while it shuts down. The callback writes to `ended` on this stack frame.
    g_subprocess_wait_async(
        program.get(), nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; },
        &ended);
    ASSERT_TRUE(spin_until([&] { return ended; }, 30s));
    // An exit status exists only for a process that ended by itself, so one killed by a signal has
    // to stop the test here.
    ASSERT_TRUE(g_subprocess_get_if_exited(program.get()));
    EXPECT_EQ(g_subprocess_get_exit_status(program.get()), 0);

    gchar buffer[256] = {};
    gsize got = 0;
    // The program has ended, so this reads to the end of its output or up to 255 bytes. Comparing
    // all of it shows that nothing but the one line was printed.
    g_input_stream_read_all(g_subprocess_get_stdout_pipe(program.get()), buffer, sizeof buffer - 1, &got, nullptr,
                            nullptr);
    EXPECT_EQ(std::string(buffer, got), "[murenta] tray criado\n");
}

}  // namespace
}  // namespace murenta
