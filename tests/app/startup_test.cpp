// The real program, started as a user would start it, on the test display and
// session bus, with a home of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/app_home.h"
#include "support/child_process.h"
#include "support/patience.h"
#include "support/x_window.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::ChildProcess;
using testing::XDisplay;

std::unique_ptr<ChildProcess> start_program(const AppHome& home) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{MURENTA_BINARY}, home.environment());
}

// A D-Bus call on the test session bus; nothing when it fails, and then its
// error in `failure` if asked for. The program answers from its main loop,
// which a busy machine may hold up for seconds: the call's limit is a hang
// guard.
GVariant* bus_call(const std::string& name, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, GError** failure = nullptr) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    const auto limit = testing::patient(std::chrono::seconds(30));
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()),
                                                  nullptr, failure);
    g_object_unref(bus);
    return reply;
}

// Chooses the tray menu entry labelled `label` as a user's click would.
bool click_tray_entry(pid_t pid, const std::string& label) {
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
    GVariant* menu = bus_call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) return false;
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    const std::string menu_path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu);

    GVariant* layout = bus_call(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return false;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    int chosen = -1;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
        gint32 id = 0;
        GVariant* properties = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        properties = g_variant_get_child_value(child, 1);
        const char* text = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &text) && text && label == text) chosen = id;
        g_variant_unref(properties);
        g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (chosen < 0) return false;
    GError* error = nullptr;
    GVariant* done = bus_call(item, menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", chosen, "clicked", g_variant_new_int32(0), 0u), &error);
    // "Sair" may end the program before its answer to the click goes out: the
    // bus then says that it left without replying, and the click was taken.
    const bool left = error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
    if (error) g_error_free(error);
    if (done) g_variant_unref(done);
    return done != nullptr || left;
}

TEST(Startup, FirstStartCreatesTheDataDirectoryAndDatabaseButNoSettingsFile) {
    AppHome home;
    auto program = start_program(home);
    ASSERT_TRUE(program->wait_for_output("[murenta] tray criado", 60s)) << program->standard_output()
                                                                       << program->standard_error();
    const std::string out = program->standard_output();
    EXPECT_NE(out.find("[murenta] settings carregadas: onboarding_done=false\n"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(home.data_dir()));
    EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "murenta.db"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
    EXPECT_LT(out.find("settings carregadas"), out.find("tray criado"));

    // Both windows run the embedded page's module script, which asks for the settings.
    const std::string asked = "[murenta] get_settings chamado\n";
    const bool both = testing::eventually([&] {
        const std::string now = program->standard_output();
        const auto first = now.find(asked);
        return first != std::string::npos && now.find(asked, first + 1) != std::string::npos;
    }, 20s, 50ms);
    EXPECT_TRUE(both) << program->standard_output();
    program->terminate();
}

TEST(Startup, SavedOnboardingFlagIsLogged) {
    AppHome home;
    home.write_data_file("settings.json", R"({"onboardingDone": true})");
    auto program = start_program(home);
    ASSERT_TRUE(program->wait_for_output("[murenta] tray criado", 60s)) << program->standard_error();
    EXPECT_NE(program->standard_output().find("settings carregadas: onboarding_done=true\n"), std::string::npos);
    program->terminate();
}

TEST(Startup, DatabaseThatCannotOpenStopsTheProgramBeforeTheTray) {
    AppHome home;
    home.write_data_file("murenta.db", std::string(4096, 'x'));
    auto program = start_program(home);
    // The program ends once the user has closed the window that tells why.
    XDisplay display;
    ASSERT_TRUE(display.ok());
    const auto notice = display.wait_for_window(program->pid(), "Murenta: erro ao iniciar", 60s);
    ASSERT_NE(notice, 0u) << program->standard_error();
    display.request_close(notice);
    const auto code = program->wait_for_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(program->standard_error().find(
                  "Failed to setup app: error encountered during setup hook: file is not a database"),
              std::string::npos)
        << program->standard_error();
    EXPECT_EQ(program->standard_output().find("tray criado"), std::string::npos);
}

TEST(Startup, ClosingMainHidesItAndTheTrayBringsItBackThenQuitsWithZero) {
    AppHome home;
    auto program = start_program(home);
    ASSERT_TRUE(program->wait_for_output("[murenta] tray criado", 60s)) << program->standard_error();
    XDisplay display;
    ASSERT_TRUE(display.ok());
    const auto main = display.wait_for_window(program->pid(), "Murenta", 30s);
    ASSERT_NE(main, 0u) << "main window not found";
    EXPECT_TRUE(display.is_mapped(main));

    display.request_close(main);
    const bool hidden = testing::eventually([&] { return !display.is_mapped(main); }, 10s, 30ms);
    EXPECT_TRUE(hidden) << "closing main must hide it";
    EXPECT_TRUE(program->running()) << "the program stays in the tray";

    ASSERT_TRUE(click_tray_entry(program->pid(), "Abrir Murenta")) << program->standard_error();
    const bool shown = testing::eventually([&] { return display.is_mapped(main); }, 10s, 30ms);
    EXPECT_TRUE(shown) << "the tray's show entry brings the same window back";

    ASSERT_TRUE(click_tray_entry(program->pid(), "⏻ Sair")) << program->standard_error();
    const auto code = program->wait_for_exit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// A session's end, or a kill, ends the program as its own quit does, which
// lets a sound probe under way finish and gives the shortcut back.
TEST(Startup, TermAndInterruptSignalsQuitWithZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        AppHome home;
        auto program = start_program(home);
        // The shortcut's line is not waited for: another test's program on
        // this display may hold the shortcut. A signal that comes before the
        // loop runs ends it as soon as it does.
        ASSERT_TRUE(program->wait_for_output("[murenta] tray criado", 60s)) << program->standard_error();
        ASSERT_EQ(::kill(program->pid(), signal), 0);
        const auto code = program->wait_for_exit(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
    }
}

}  // namespace
}  // namespace murenta
