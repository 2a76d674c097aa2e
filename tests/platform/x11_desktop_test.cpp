// The X11 desktop back ends on a private Xvfb, with openbox and without a
// window manager: the global shortcut driven by xdotool (with the watcher's
// own connection and without it), a combination that another client holds,
// and the paste into a small X client and into a GTK text view under several
// keyboard layouts.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None, Bool and Status as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "injector/injector.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/x11_desktop.h"
#include "settings/settings.h"
#include "shortcuts/shortcuts.h"
#include "support/child_process.h"
#include "support/manual_scheduler.h"
#include "support/patience.h"
#include "support/private_display.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// A private X server (and window manager), and GDK on it.
class Desktop {
public:
    explicit Desktop(bool window_manager) : server_(window_manager) {
        if (!server_.ok()) return;
        name_ = server_.name();
        probe_ = XOpenDisplay(name_.c_str());
        if (!probe_) return;
        setenv("DISPLAY", name_.c_str(), 1);
        gdk_set_allowed_backends("x11");
        if (!gtk_initialised_) {
            gtk_initialised_ = gtk_init_check(nullptr, nullptr);
        } else if (GdkDisplay* display = gdk_display_open(name_.c_str())) {
            gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
        }
    }
    ~Desktop() {
        if (probe_) XCloseDisplay(probe_);
    }

    bool ready() const { return probe_ && gtk_initialised_; }
    const std::string& name() const { return name_; }
    Display* probe() const { return probe_; }

    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        ChildProcess tool(std::move(args), {{"DISPLAY", name_}});
        ASSERT_EQ(tool.wait_for_exit(10s), 0);
    }

    // Loads a keyboard layout as a user's desktop does, and makes `group`
    // the active one (the user's switch between the layout's languages).
    void set_layout(const std::string& layout, const std::string& variant, int group) {
        std::vector<std::string> args{"/usr/bin/setxkbmap", "-display", name_, "-layout", layout};
        if (!variant.empty()) args.insert(args.end(), {"-variant", variant});
        ChildProcess tool(std::move(args));
        ASSERT_EQ(tool.wait_for_exit(10s), 0);
        XkbLockGroup(probe_, XkbUseCoreKbd, static_cast<unsigned>(group));
        XSync(probe_, False);
    }

    int active_group() const {
        XkbStateRec state{};
        XkbGetState(probe_, XkbUseCoreKbd, &state);
        return state.group;
    }

    // Keycodes whose first level shows "v" in some group.
    std::vector<int> keys_with_v() const {
        std::vector<int> found;
        XkbDescPtr keyboard = XkbGetMap(probe_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code)
            for (int group = 0; group < XkbKeyNumGroups(keyboard, code); ++group)
                if (XkbKeySymEntry(keyboard, code, 0, group) == XK_v) found.push_back(code);
        XkbFreeKeyboard(keyboard, 0, True);
        return found;
    }

private:
    static inline bool gtk_initialised_ = false;
    testing::PrivateDisplay server_;
    std::string name_;
    Display* probe_ = nullptr;
};

// Serves the GLib loop (and the fake shell's posted tasks) until `done` or
// for `time`.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds time, FakeShell* shell = nullptr) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (shell) shell->run_posted();
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// The same until `done`, with a time-out that is a hang guard (stretched by
// the tests' patience).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, FakeShell* shell = nullptr) {
    return pump(done, testing::patient(timeout), shell);
}

void pump_for(std::chrono::milliseconds time) {
    pump([] { return false; }, time);
}

class X11Desktop : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(WindowManager, X11Desktop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

struct Seen {
    ShortcutState state;
    bool on_main;
};

// With the watcher's own connection, and with one that cannot be opened
// (then the main loop watches through GDK's connection): either way the
// release comes once, when the main key is up, from the watcher's thread.
TEST_P(X11Desktop, APressComesOnTheMainThreadAndItsReleaseFromTheWatcher) {
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.ready());
    struct Case {
        std::string watcher_display;
        std::string log;
    };
    const Case cases[] = {
        {"", ""},
        {":65500",
         "[murenta] aviso: o observador do atalho não conseguiu abrir sua própria conexão com o servidor X (:65500); "
         "a soltura do atalho será vista pela conexão principal\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE("watcher display \"" + test.watcher_display + "\"");
        ::testing::internal::CaptureStdout();
        auto shortcuts = make_x11_global_shortcuts(test.watcher_display);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), test.log);
        const auto main_thread = std::this_thread::get_id();
        std::mutex lock;
        std::vector<Seen> seen;
        auto count = [&] {
            std::lock_guard guard(lock);
            return seen.size();
        };
        ASSERT_TRUE(shortcuts->register_hotkey(Hotkey{true, true, false, false, "KeyQ"}, [&](ShortcutState state) {
            std::lock_guard guard(lock);
            seen.push_back({state, std::this_thread::get_id() == main_thread});
        }));

        for (const bool num_lock : {false, true}) {
            if (num_lock) desktop.xdotool({"key", "Num_Lock"});
            const std::size_t before = count();
            desktop.xdotool({"keydown", "ctrl+alt+q"});
            ASSERT_TRUE(pump_until([&] { return count() == before + 1; }, 3s)) << "num lock " << num_lock;
            pump_for(700ms);  // long enough for the server's auto-repeat
            EXPECT_EQ(count(), before + 1) << "no release while the key is held";
            desktop.xdotool({"keyup", "alt"});
            pump_for(300ms);
            EXPECT_EQ(count(), before + 1) << "a modifier released alone is no release";
            // The grab holds the keyboard until the main key is up.
            EXPECT_EQ(shortcuts->presses_reported(), before / 2 + 1);
            EXPECT_FALSE(shortcuts->wait_until_keys_free(0ms));
            std::atomic<bool> free{false};
            std::thread paste_waiting([&] { free = shortcuts->wait_until_keys_free(testing::patient(5s)); });
            desktop.xdotool({"keyup", "q"});
            ASSERT_TRUE(pump_until([&] { return count() == before + 2; }, 3s));
            paste_waiting.join();
            EXPECT_TRUE(free);
            desktop.xdotool({"keyup", "ctrl"});
            pump_for(200ms);
            std::lock_guard guard(lock);
            ASSERT_EQ(seen.size(), before + 2);
            EXPECT_EQ(seen[before].state, ShortcutState::pressed);
            EXPECT_TRUE(seen[before].on_main);
            EXPECT_EQ(seen[before + 1].state, ShortcutState::released);
            EXPECT_FALSE(seen[before + 1].on_main);
        }
        desktop.xdotool({"key", "Num_Lock"});  // off again for the next case

        shortcuts->unregister_hotkey(Hotkey{true, true, false, false, "KeyQ"});
        desktop.xdotool({"key", "ctrl+alt+q"});
        pump_for(300ms);
        EXPECT_EQ(count(), 4u);
    }
}

// What one handler has heard, from whichever thread.
class Heard {
public:
    ShortcutHandler handler() {
        return [this](ShortcutState state) {
            std::lock_guard guard(lock_);
            states_.push_back(state);
        };
    }
    std::vector<ShortcutState> states() const {
        std::lock_guard guard(lock_);
        return states_;
    }
    std::size_t count() const { return states().size(); }

private:
    mutable std::mutex lock_;
    std::vector<ShortcutState> states_;
};

using States = std::vector<ShortcutState>;
constexpr auto kPressed = ShortcutState::pressed;
constexpr auto kReleased = ShortcutState::released;

// Until `done`, with a hang guard stretched by the tests' patience.
bool wait_without_pumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + testing::patient(timeout);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done();
}

// A busy main loop reads the server's repeats of a held key only after the
// watcher has seen the key up; they are repeats all the same.
TEST(X11Shortcut, RepeatsReadAfterTheReleaseMakeNoPress) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready());
    XAutoRepeatOn(desktop.probe());
    XSync(desktop.probe(), False);
    XKeyboardState keyboard{};
    XGetKeyboardControl(desktop.probe(), &keyboard);
    ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn);

    auto shortcuts = make_x11_global_shortcuts();
    Heard heard;
    ASSERT_TRUE(shortcuts->register_hotkey(Hotkey{true, true, false, false, "KeyQ"}, heard.handler()));
    for (int hold = 1; hold <= 3; ++hold) {
        SCOPED_TRACE("hold " + std::to_string(hold));
        const std::size_t before = heard.count();
        desktop.xdotool({"keydown", "ctrl+alt+q"});
        ASSERT_TRUE(pump_until([&] { return heard.count() == before + 1; }, 20s));
        // The main loop stalls while the key repeats and is let go.
        std::this_thread::sleep_for(1200ms);
        desktop.xdotool({"keyup", "q"});
        ASSERT_TRUE(wait_without_pumping([&] { return heard.count() == before + 2; }, 20s));
        pump_for(500ms);
        desktop.xdotool({"keyup", "ctrl+alt"});
        pump_for(100ms);
        EXPECT_EQ(heard.count(), before + 2);
        EXPECT_EQ(shortcuts->presses_reported(), static_cast<std::uint64_t>(hold));
    }
    const States expected{kPressed, kReleased, kPressed, kReleased, kPressed, kReleased};
    EXPECT_EQ(heard.states(), expected);
}

// The key let go and pressed again within a few milliseconds, before the
// watcher's next look at the keyboard: two holds, each reported whole and in
// order. With the watcher's own connection and without it.
TEST(X11Shortcut, APressRightAfterAReleaseIsAHoldOfItsOwn) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready());
    for (const std::string watcher_display : {"", ":65500"}) {
        SCOPED_TRACE("watcher display \"" + watcher_display + "\"");
        ::testing::internal::CaptureStdout();
        auto shortcuts = make_x11_global_shortcuts(watcher_display);
        ::testing::internal::GetCapturedStdout();
        Heard heard;
        ASSERT_TRUE(shortcuts->register_hotkey(Hotkey{true, true, false, false, "KeyQ"}, heard.handler()));
        desktop.xdotool({"keydown", "ctrl+alt+q"});
        ASSERT_TRUE(pump_until([&] { return heard.count() == 1; }, 20s));
        constexpr std::size_t kAgain = 5;
        for (std::size_t again = 1; again <= kAgain; ++again) {
            desktop.xdotool({"keyup", "q", "keydown", "q"});
            ASSERT_TRUE(pump_until([&] { return heard.count() == 1 + 2 * again; }, 20s)) << "press " << again + 1;
        }
        desktop.xdotool({"keyup", "q"});
        EXPECT_TRUE(pump_until([&] { return heard.count() == 2 + 2 * kAgain; }, 20s));
        desktop.xdotool({"keyup", "ctrl+alt"});
        EXPECT_TRUE(shortcuts->wait_until_keys_free(testing::patient(20s)));
        pump_for(200ms);
        States expected;
        for (std::size_t hold = 0; hold <= kAgain; ++hold) expected.insert(expected.end(), {kPressed, kReleased});
        EXPECT_EQ(heard.states(), expected);
        EXPECT_EQ(shortcuts->presses_reported(), 1 + kAgain);
    }
}

// A combination replaced while its key is held (as a change of the shortcut
// does): the release still goes to the handler of the press, and the new
// combination works after it; giving every combination back drops it. With
// the watcher's own connection and without it.
TEST(X11Shortcut, AReleaseGoesToItsPressEvenWhenTheCombinationChangesMeanwhile) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready());
    const Hotkey old_keys{true, true, false, false, "KeyQ"};
    const Hotkey new_keys{true, true, false, false, "KeyE"};
    for (const std::string watcher_display : {"", ":65500"}) {
        SCOPED_TRACE("watcher display \"" + watcher_display + "\"");
        ::testing::internal::CaptureStdout();
        auto shortcuts = make_x11_global_shortcuts(watcher_display);
        ::testing::internal::GetCapturedStdout();
        Heard old_heard;
        Heard new_heard;
        ASSERT_TRUE(shortcuts->register_hotkey(old_keys, old_heard.handler()));
        desktop.xdotool({"keydown", "ctrl+alt+q"});
        ASSERT_TRUE(pump_until([&] { return old_heard.count() == 1; }, 20s));
        shortcuts->unregister_hotkey(old_keys);
        ASSERT_TRUE(shortcuts->register_hotkey(new_keys, new_heard.handler()));
        pump_for(700ms);  // the old key repeats meanwhile
        desktop.xdotool({"keyup", "q"});
        EXPECT_TRUE(pump_until([&] { return old_heard.count() == 2; }, 20s));
        EXPECT_TRUE(shortcuts->wait_until_keys_free(testing::patient(20s)));
        desktop.xdotool({"keyup", "ctrl+alt"});
        pump_for(200ms);
        EXPECT_EQ(old_heard.states(), (States{kPressed, kReleased}));
        EXPECT_EQ(new_heard.count(), 0u);

        desktop.xdotool({"keydown", "ctrl+alt+e"});
        ASSERT_TRUE(pump_until([&] { return new_heard.count() == 1; }, 20s));
        desktop.xdotool({"keyup", "e"});
        EXPECT_TRUE(pump_until([&] { return new_heard.count() == 2; }, 20s));
        desktop.xdotool({"keyup", "ctrl+alt"});
        EXPECT_EQ(new_heard.states(), (States{kPressed, kReleased}));

        desktop.xdotool({"keydown", "ctrl+alt+e"});
        ASSERT_TRUE(pump_until([&] { return new_heard.count() == 3; }, 20s));
        shortcuts->unregister_all();
        desktop.xdotool({"keyup", "ctrl+alt+e"});
        EXPECT_TRUE(pump_until([&] { return shortcuts->wait_until_keys_free(0ms); }, 20s));
        pump_for(200ms);
        EXPECT_EQ(new_heard.count(), 3u);
        EXPECT_EQ(old_heard.count(), 2u);
    }
}

// A tap that is over before the main loop has finished with its press (a
// slow start of a recording on a busy machine): the release comes after.
TEST(X11Shortcut, ATapsReleaseWaitsForItsPressToBeHandled) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready());
    auto shortcuts = make_x11_global_shortcuts();
    std::mutex lock;
    std::vector<std::string> seen;
    auto note = [&](const std::string& what) {
        std::lock_guard guard(lock);
        seen.push_back(what);
    };
    auto count = [&] {
        std::lock_guard guard(lock);
        return seen.size();
    };
    ASSERT_TRUE(shortcuts->register_hotkey(Hotkey{true, true, false, false, "KeyQ"}, [&](ShortcutState state) {
        if (state == ShortcutState::released) return note("release");
        note("press begins");
        std::this_thread::sleep_for(600ms);
        note("press ends");
    }));
    for (int tap = 1; tap <= 2; ++tap) {
        desktop.xdotool({"key", "ctrl+alt+q"});
        ASSERT_TRUE(pump_until([&] { return count() == static_cast<std::size_t>(3 * tap); }, 20s));
    }
    pump_for(200ms);
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"press begins", "press ends", "release", "press begins", "press ends",
                                              "release"}));
}

TEST(X11Shortcut, ACombinationHeldByAnotherClientMakesStartUpWarn) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready());
    Display* other = desktop.probe();
    XGrabKey(other, XKeysymToKeycode(other, XK_q), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    FakeShell shell;
    PlatformServices services;
    services.global_shortcuts = make_x11_global_shortcuts();
    App app(shell, std::move(services), [] { return Result<std::filesystem::path>(fail("unknown path")); });
    Settings settings;
    settings.shortcut.key = "KeyQ";
    app.state().manage(std::make_shared<Guarded<Settings>>(settings));

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(register_saved_shortcut(app));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log,
              "[murenta] ATENÇÃO: atalho global Ctrl+Alt+Q já está em uso (a combinação já está registrada por outro "
              "programa). O app abrirá sem o atalho — troque em Configurações.\n");
    const auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "shortcut-changed");
    EXPECT_EQ(events[0].second, "\"Ctrl+Alt+Q\"");

    // Once the other client lets go, the same combination registers.
    XUngrabKey(other, XKeysymToKeycode(other, XK_q), ControlMask | Mod1Mask, DefaultRootWindow(other));
    XSync(other, False);
    EXPECT_TRUE(app.global_shortcuts().register_hotkey(Hotkey{true, true, false, false, "KeyQ"}, [](ShortcutState) {}));
}

// Presses and lets go of keys by their codes on the keyboard, as the user's
// fingers do: no layout decides which key goes down.
void press_keys(Display* display, std::initializer_list<int> keycodes) {
    for (const int code : keycodes) XTestFakeKeyEvent(display, static_cast<unsigned>(code), True, CurrentTime);
    for (auto it = std::rbegin(keycodes); it != std::rend(keycodes); ++it)
        XTestFakeKeyEvent(display, static_cast<unsigned>(*it), False, CurrentTime);
    XSync(display, False);
}

// Key codes of the test server's (evdev) keyboard.
constexpr int kControlL = 37;
constexpr int kAltL = 64;

// A code names a place on the keyboard: under every layout, KeyQ is the key
// right of Tab and KeyZ the one right of the left Shift, whatever they type
// there (Cyrillic, or Y on a German keyboard).
TEST(X11Shortcut, EachCodeIsItsPhysicalKeyUnderEveryLayout) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ready());
    auto shortcuts = make_x11_global_shortcuts();
    struct Layout {
        std::string layout;
        int group;
    };
    const Layout layouts[] = {{"us", 0}, {"br", 0}, {"ru", 0}, {"de", 0}, {"us,ru", 1}, {"ru,us", 0}};
    struct Key {
        std::string code;
        int keycode;
    };
    const Key keys[] = {{"KeyQ", 24}, {"KeyZ", 52}, {"KeyE", 26}, {"Digit7", 16}, {"Digit0", 19}, {"Space", 65},
                        {"Backslash", 51}};
    for (const auto& layout : layouts) {
        desktop.set_layout(layout.layout, "", layout.group);
        for (const auto& key : keys) {
            SCOPED_TRACE(layout.layout + " group " + std::to_string(layout.group) + ", " + key.code);
            const Hotkey hotkey{true, true, false, false, key.code};
            Heard heard;
            const auto registered = shortcuts->register_hotkey(hotkey, heard.handler());
            EXPECT_TRUE(registered) << registered.error();
            if (!registered) continue;
            press_keys(desktop.probe(), {kControlL, kAltL, key.keycode});
            EXPECT_TRUE(pump_until([&] { return heard.count() == 2; }, 5s));
            shortcuts->unregister_hotkey(hotkey);
            pump_for(100ms);
        }
    }
}

// A shortcut taken under one layout stays on its key when the user switches
// to another, with a new map or with the group key of a two-language one.
TEST(X11Shortcut, AGrabStaysOnItsKeyWhenTheLayoutChanges) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ready());
    desktop.set_layout("us", "", 0);
    auto shortcuts = make_x11_global_shortcuts();
    Heard heard;
    ASSERT_TRUE(shortcuts->register_hotkey(Hotkey{true, true, false, false, "KeyQ"}, heard.handler()));
    std::size_t presses = 0;
    for (const auto& [layout, group] : std::vector<std::pair<std::string, int>>{
             {"ru", 0}, {"de", 0}, {"us,ru", 1}, {"us,ru", 0}, {"br", 0}}) {
        SCOPED_TRACE(layout + " group " + std::to_string(group));
        desktop.set_layout(layout, "", group);
        pump_for(200ms);  // the new map's notices reach the service
        press_keys(desktop.probe(), {kControlL, kAltL, 24});
        presses += 2;
        EXPECT_TRUE(pump_until([&] { return heard.count() == presses; }, 5s));
    }
    // With NumLock on, whose modifier bit the new map keeps.
    desktop.xdotool({"key", "Num_Lock"});
    press_keys(desktop.probe(), {kControlL, kAltL, 24});
    EXPECT_TRUE(pump_until([&] { return heard.count() == presses + 2; }, 5s));
    desktop.xdotool({"key", "Num_Lock"});
}

// A keyboard whose keys have other codes (the older XFree86 numbering, where
// the up arrow is 98 instead of 111): the grab moves with its key.
TEST(X11Shortcut, AGrabFollowsItsKeyToTheCodeOfANewKeyboard) {
    Desktop desktop(false);
    ASSERT_TRUE(desktop.ready());
    auto shortcuts = make_x11_global_shortcuts();
    Heard heard;
    ASSERT_TRUE(shortcuts->register_hotkey(Hotkey{true, true, false, false, "ArrowUp"}, heard.handler()));
    press_keys(desktop.probe(), {kControlL, kAltL, 111});
    ASSERT_TRUE(pump_until([&] { return heard.count() == 2; }, 5s));
    ChildProcess tool({"/usr/bin/setxkbmap", "-display", desktop.name(), "-keycodes", "xfree86", "-layout", "us"});
    ASSERT_EQ(tool.wait_for_exit(10s), 0);
    pump_for(300ms);  // the new keyboard's notice reaches the service
    press_keys(desktop.probe(), {kControlL, kAltL, 98});
    EXPECT_TRUE(pump_until([&] { return heard.count() == 4; }, 5s));
    // The old code is an ordinary key now; it reaches no shortcut.
    press_keys(desktop.probe(), {kControlL, kAltL, 111});
    pump_for(300ms);
    EXPECT_EQ(heard.count(), 4u);
}

std::string hex(std::string_view bytes) {
    std::string out;
    char buffer[3];
    for (const unsigned char c : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", c);
        out += buffer;
    }
    return out;
}

// The program's paste road on this desktop: the X11 back ends (with the
// global shortcut's when `shortcuts`) behind a fake shell whose main window
// is `main_window`.
struct PasteRoad {
    FakeShell shell;
    std::unique_ptr<App> app;

    explicit PasteRoad(bool shortcuts, WindowHandle main_window = 0) {
        shell.add_window("main", true).handle = main_window;
        shell.add_window("overlay").handle = 0;
        PlatformServices services;
        services.clipboard = make_gtk_clipboard();
        services.window_system = make_x11_window_system();
        if (shortcuts) services.global_shortcuts = make_x11_global_shortcuts();
        services.scheduler = std::make_unique<testing::ManualScheduler>();
        app = std::make_unique<App>(shell, std::move(services),
                                    [] { return Result<std::filesystem::path>(fail("unknown path")); });
    }

    // A paste on a thread of its own, as the pipeline runs it, while this
    // thread serves the main loop.
    Result<void> inject(const std::string& text, WindowHandle window) {
        std::atomic<bool> done{false};
        Result<void> result;
        std::thread worker([&] {
            result = inject_text(*app, text, window);
            done = true;
        });
        pump_until([&] { return done.load(); }, 10s, &shell);
        worker.join();
        return result;
    }
};

TEST_P(X11Desktop, APastedTextArrivesWholeAndOurOwnWindowsAreRefused) {
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.ready());

    // Our own window, as the program's main window would be.
    GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(own), 200, 100);
    gtk_widget_show_all(own);
    pump_for(300ms);
    const WindowHandle own_xid = GDK_WINDOW_XID(gtk_widget_get_window(own));

    PasteRoad road(false, own_xid);
    App& app = *road.app;

    ChildProcess target({MURENTA_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    ASSERT_TRUE(pump_until([&] { return target.standard_output().find("ready 0x") != std::string::npos; }, 5s));
    const WindowHandle target_xid = std::stoull(target.standard_output().substr(6), nullptr, 16);
    EXPECT_TRUE(pump_until([&] { return app.window_system().foreground_window() == target_xid; }, 5s))
        << "foreground: " << app.window_system().foreground_window();
    const auto inject = [&](const std::string& text, WindowHandle window) { return road.inject(text, window); };

    // Refused: a child of our own window, and our window itself; the
    // clipboard keeps what it had.
    ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "antes", -1);
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const Window child = XCreateSimpleWindow(display, own_xid, 0, 0, 10, 10, 0, 0, 0);
    XSync(display, False);
    ::testing::internal::CaptureStdout();
    for (const WindowHandle refused : {static_cast<WindowHandle>(child), own_xid, WindowHandle{0}}) {
        auto answer = inject("não", refused);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "janela alvo pertence ao próprio Murenta");
    }
    ::testing::internal::GetCapturedStdout();
    gchar* kept = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_STREQ(kept, "antes");
    g_free(kept);

    // Pasted: the focus is elsewhere first, so the target must be raised.
    gtk_window_present(GTK_WINDOW(own));
    pump_for(300ms);
    const std::string text = "Olá, ação — ditado 🎙️ com acentos\nsegunda linha";
    ::testing::internal::CaptureStdout();
    auto pasted = inject(text, target_xid);
    ASSERT_TRUE(pasted) << pasted.error();
    ASSERT_TRUE(pump_until([&] { return target.standard_output().find("got ") != std::string::npos; }, 5s))
        << target.standard_output();
    const std::string log = ::testing::internal::GetCapturedStdout();
    const std::string out = target.standard_output();
    EXPECT_EQ(out.substr(out.find("got ") + 4, out.find('\n', out.find("got ")) - out.find("got ") - 4), hex(text));
    char expected[96];
    std::snprintf(expected, sizeof expected, "[murenta] texto inserido via Ctrl+V (destino 0x%llx)\n",
                  static_cast<unsigned long long>(target_xid));
    EXPECT_EQ(log, expected);

    // A target that is gone: whatever has the focus now (the target client)
    // is no window the text was meant for. No keys; the text waits on the
    // clipboard, and the next paste arrives first.
    const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display, gone);
    XSync(display, False);
    ::testing::internal::CaptureStdout();
    auto second = inject("de novo", gone);
    const std::string refused_log = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a janela alvo " + window_handle_text(gone) +
                                  " foi fechada antes da colagem; o texto ficou na área de transferência");
    EXPECT_EQ(refused_log, "");
    gchar* waiting = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_STREQ(waiting, "de novo");
    g_free(waiting);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(inject("depois", target_xid));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pump_until([&] { return target.standard_output().find("got " + hex("depois")) != std::string::npos; },
                           5s))
        << target.standard_output();
    EXPECT_EQ(target.standard_output().find("got " + hex("de novo")), std::string::npos) << target.standard_output();
    gtk_widget_destroy(own);
}

// The paste under the layouts users type with, into a GTK text view and the
// small X client: each must get Ctrl with the key that is "v" in its
// layout, and a Cyrillic or Greek group active must not stop the paste.
TEST_P(X11Desktop, CtrlVReachesTheTargetUnderEveryKeyboardLayout) {
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.ready());
    PasteRoad road(false);
    std::unique_ptr<App>& app = road.app;
    ChildProcess gtk_target({MURENTA_GTK_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    ChildProcess x_target({MURENTA_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    auto window_of = [&](ChildProcess& target) -> WindowHandle {
        if (!pump_until([&] { return target.standard_output().find("ready 0x") != std::string::npos; }, 10s)) return 0;
        const std::string out = target.standard_output();
        return std::stoull(out.substr(out.find("ready 0x") + 6), nullptr, 16);
    };
    const WindowHandle gtk_xid = window_of(gtk_target);
    const WindowHandle x_xid = window_of(x_target);
    ASSERT_NE(gtk_xid, 0u) << gtk_target.standard_output();
    ASSERT_NE(x_xid, 0u) << x_target.standard_output();
    pump_for(300ms);
    const auto inject = [&](const std::string& text, WindowHandle window) { return road.inject(text, window); };

    struct Case {
        std::string layout;
        std::string variant;
        int group;  // the active one
    };
    const Case cases[] = {
        {"us", "", 0},      {"us", "dvorak", 0}, {"de", "", 0},     {"fr", "", 0}, {"ru", "", 0},
        {"gr", "", 0},      {"us,ru", "", 1},    {"ru,us", "", 0},  {"us", "", 0},
    };
    std::string typed;  // what the GTK view holds: every paste adds to it
    for (const auto& test : cases) {
        const std::string name = test.layout + (test.variant.empty() ? "" : "(" + test.variant + ")") + " grupo " +
                                 std::to_string(test.group + 1);
        SCOPED_TRACE(name);
        desktop.set_layout(test.layout, test.variant, test.group);
        pump_for(200ms);
        ASSERT_EQ(desktop.active_group(), test.group);
        for (auto* target : {&gtk_target, &x_target}) {
            const bool gtk = target == &gtk_target;
            const std::string text = "Колбаса ação " + name + (gtk ? " gtk;" : " x;");
            // The focus moves first: a loaded window manager may take longer
            // than the paste's wait, and the keys would go to the other target.
            const WindowHandle xid = gtk ? gtk_xid : x_xid;
            ASSERT_TRUE(app->window_system().activate(xid));
            ASSERT_TRUE(pump_until([&] { return app->window_system().foreground_window() == xid; }, 5s));
            ::testing::internal::CaptureStdout();
            auto pasted = inject(text, xid);
            const std::string log = ::testing::internal::GetCapturedStdout();
            ASSERT_TRUE(pasted) << pasted.error() << log;
            if (gtk) typed += text;
            const std::string expected = gtk ? "text " + hex(typed) + "\n" : "got " + hex(text) + "\n";
            EXPECT_TRUE(pump_until([&] { return target->standard_output().find(expected) != std::string::npos; }, 5s))
                << (gtk ? "GTK" : "X") << " target got: " << target->standard_output();
            EXPECT_EQ(desktop.active_group(), test.group) << "the user's layout group comes back";
        }
    }

    // The layout without Latin letters borrowed a spare keycode for "v";
    // closing gives it back.
    desktop.set_layout("ru", "", 0);
    ASSERT_TRUE(inject("de novo", gtk_xid));
    EXPECT_EQ(desktop.keys_with_v().size(), 1u);
    app.reset();
    EXPECT_TRUE(desktop.keys_with_v().empty());
}

// The next dictation's keys are down when a text is due: no key of the
// Ctrl+V goes out until the last of them is up (an Alt held would make it
// Ctrl+Alt+V, a held main key gives it to our own grab), and then the text
// arrives once.
TEST_P(X11Desktop, APasteWaitsWhileAKeyOfTheShortcutIsDownAndArrivesOnceAfter) {
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.ready());
    PasteRoad road(true);
    App& app = *road.app;
    FakeShell& shell = road.shell;
    ASSERT_TRUE(app.global_shortcuts().register_hotkey(Hotkey{true, true, false, false, "KeyQ"}, [](ShortcutState) {}));

    ChildProcess target({MURENTA_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    ASSERT_TRUE(pump_until([&] { return target.standard_output().find("ready 0x") != std::string::npos; }, 5s));
    const WindowHandle target_xid = std::stoull(target.standard_output().substr(6), nullptr, 16);
    pump_for(300ms);

    struct Case {
        std::string held;  // xdotool's key names
        bool holds_back;
    };
    const Case cases[] = {{"", false}, {"shift", false}, {"alt", true}, {"ctrl+alt", true}, {"ctrl+alt+q", true}};
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("held: " + c.held);
        if (!c.held.empty()) desktop.xdotool({"keydown", c.held});
        if (c.holds_back) {
            EXPECT_TRUE(pump_until([&] { return app.global_shortcuts().shortcut_keys_down({}); }, 5s));
        } else {
            pump_for(100ms);  // a key that should not count, once it is down
            EXPECT_FALSE(app.global_shortcuts().shortcut_keys_down({}));
        }

        const std::string text = "texto " + std::to_string(++number);
        const std::string got = "got " + hex(text) + "\n";
        std::atomic<bool> done{false};
        Result<void> result;
        ::testing::internal::CaptureStdout();
        std::thread worker([&] {
            result = inject_text(app, text, target_xid);
            done = true;
        });
        if (c.holds_back) {
            pump_until([&] { return done.load(); }, 800ms, &shell);
            EXPECT_FALSE(done) << "pasted while " << c.held << " was down";
            EXPECT_EQ(target.standard_output().find(got), std::string::npos);
        }
        if (!c.held.empty()) desktop.xdotool({"keyup", c.held});
        EXPECT_TRUE(pump_until([&] { return done.load(); }, 10s, &shell));
        worker.join();
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result) << result.error();
        EXPECT_TRUE(pump_until([&] { return target.standard_output().find(got) != std::string::npos; }, 5s))
            << target.standard_output();
        pump_for(300ms);
        const std::string out = target.standard_output();
        EXPECT_EQ(out.find(got), out.rfind(got)) << "pasted twice";
        EXPECT_FALSE(app.global_shortcuts().shortcut_keys_down({}));
    }
}

// Between raising the dictation's window and its keys: once that window is
// gone, or the focus is in another window, or another client holds the
// keyboard (a password prompt's grab), the keys would reach a window the
// text was never meant for, and none goes out.
TEST_P(X11Desktop, NoKeyOfAPasteGoesOutOnceItsTargetIsGone) {
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.ready());
    auto windows = make_x11_window_system();
    auto clipboard = make_gtk_clipboard();
    ChildProcess other({MURENTA_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    ASSERT_TRUE(pump_until([&] { return other.standard_output().find("ready 0x") != std::string::npos; }, 5s));
    const WindowHandle other_xid = std::stoull(other.standard_output().substr(6), nullptr, 16);
    Display* display = desktop.probe();
    const auto all_free = [](std::span<const std::uint32_t>) { return true; };
    const auto focus = [&](WindowHandle window) {
        return pump_until([&] { return windows->activate(window) && windows->foreground_window() == window; }, 5s);
    };

    using Sent = WindowSystem::PasteSent;
    struct Case {
        const char* name;
        bool closed;
        bool focus_kept;
        bool grabbed;  // by another client
        Sent sent;
        const char* text;
    };
    const Case cases[] = {
        {"fechada", true, false, false, Sent::target_gone, "um"},
        {"aberta, sem o foco", false, false, false, Sent::focus_elsewhere, "dois"},
        {"com o foco, teclado de outro programa", false, true, true, Sent::keyboard_taken, "três"},
        {"com o foco", false, true, false, Sent::whole, "quatro"},
    };
    Display* grabber = XOpenDisplay(desktop.name().c_str());
    ASSERT_NE(grabber, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 300, 100, 100, 100, 0, 0, 0);
        XSelectInput(display, window, KeyPressMask);
        XMapRaised(display, window);
        XSync(display, False);
        ASSERT_TRUE(focus(window));
        ASSERT_TRUE(clipboard->set_text(c.text));
        if (c.closed) {
            XDestroyWindow(display, window);
            XSync(display, False);
        }
        if (!c.focus_kept) {
            ASSERT_TRUE(focus(other_xid));  // as the window manager passes it on
        }
        if (c.grabbed) {
            ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync,
                                    CurrentTime),
                      GrabSuccess);
            XSync(grabber, False);
        }
        auto sent = windows->send_paste(window, all_free);
        if (c.grabbed) {
            XUngrabKeyboard(grabber, CurrentTime);
            XSync(grabber, False);
        }
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, c.sent);
        if (!c.closed) {
            // Only the whole paste reaches the window.
            bool keys = false;
            pump_until([&] {
                XEvent event;
                while (XCheckTypedWindowEvent(display, window, KeyPress, &event)) keys = true;
                return keys;
            }, c.sent == Sent::whole ? 5s : 300ms);
            EXPECT_EQ(keys, c.sent == Sent::whole);
            XDestroyWindow(display, window);
            XSync(display, False);
        }
    }
    XCloseDisplay(grabber);
    pump_for(300ms);
    // No key of a refused paste reached the window that had the focus.
    EXPECT_EQ(other.standard_output().find("got "), std::string::npos) << other.standard_output();
}

// A GTK application fetches the clipboard through a hidden window of its own,
// not through the window that has the focus: that read is the target's, and
// tells that the target reads our texts (a later unread one is then a
// failure); the same read asked for by another program's window is not.
TEST_P(X11Desktop, AGtkTargetsReadThroughItsHiddenWindowIsItsOwn) {
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.ready());
    PasteRoad road(false);
    App& app = *road.app;
    ChildProcess target({MURENTA_GTK_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    ASSERT_TRUE(pump_until([&] { return target.standard_output().find("ready 0x") != std::string::npos; }, 10s))
        << target.standard_output();
    const std::string ready = target.standard_output();
    const WindowHandle target_xid = std::stoull(ready.substr(ready.find("ready 0x") + 6), nullptr, 16);
    ChildProcess other({MURENTA_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    ASSERT_TRUE(pump_until([&] { return other.standard_output().find("ready 0x") != std::string::npos; }, 5s));
    const WindowHandle other_xid = std::stoull(other.standard_output().substr(6), nullptr, 16);
    ASSERT_TRUE(pump_until(
        [&] { return app.window_system().activate(target_xid) && app.window_system().foreground_window() == target_xid; },
        5s));

    ::testing::internal::CaptureStdout();
    auto result = road.inject("lido", target_xid);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(pump_until([&] { return target.standard_output().find("text " + hex("lido")) != std::string::npos; }, 5s))
        << target.standard_output();
    EXPECT_TRUE(app.clipboard_readers().contains(target_xid)) << "the GTK target's read was not counted as its own";
    const auto read = app.clipboard().wait_for_fetch(0, 0ms);
    ASSERT_EQ(read.outcome, Clipboard::Fetch::fetched);
    EXPECT_NE(read.reader, target_xid) << "read through the focused window itself: nothing to tell";
    EXPECT_TRUE(app.window_system().reader_is(read.reader, target_xid));
    EXPECT_FALSE(app.window_system().reader_is(read.reader, other_xid));
}

// The user holds a modifier through a paste (Shift for the capital letter
// that comes next, AltGr for a symbol): the paste lets it go for its Ctrl+V
// and presses it again, so what is typed while the key is still held comes
// out as held, and as unheld once it is let go. A lock key held meanwhile
// keeps the lock the user leaves it with.
TEST_P(X11Desktop, AModifierHeldThroughAPasteIsStillDownAfterIt) {
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.ready());
    PasteRoad road(true);
    App& app = *road.app;
    ASSERT_TRUE(app.global_shortcuts().register_hotkey(Hotkey{true, true, false, false, "Space"}, [](ShortcutState) {}));
    ChildProcess target({MURENTA_GTK_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    ASSERT_TRUE(pump_until([&] { return target.standard_output().find("ready 0x") != std::string::npos; }, 10s))
        << target.standard_output();
    const std::string ready = target.standard_output();
    const WindowHandle target_xid = std::stoull(ready.substr(ready.find("ready 0x") + 6), nullptr, 16);
    ASSERT_TRUE(pump_until(
        [&] { return app.window_system().activate(target_xid) && app.window_system().foreground_window() == target_xid; },
        5s));

    struct Case {
        std::string layout;
        std::string held;  // xdotool's key name
        std::string key;   // typed while it is held, and again after
        std::string while_held;
        std::string after;
    };
    const Case cases[] = {
        {"us", "shift", "b", "B", "b"},
        {"br", "ISO_Level3_Shift", "q", "/", "q"},
        {"us", "Caps_Lock", "c", "C", "C"},  // its press turned the lock on
    };
    std::string typed;  // the whole buffer: each case adds to it
    const auto shows = [&](const std::string& more) {
        typed += more;
        return pump_until([&] { return target.standard_output().find("text " + hex(typed) + "\n") != std::string::npos; },
                          5s);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout + ", " + c.held + " held");
        desktop.set_layout(c.layout, "", 0);
        pump_for(200ms);
        desktop.xdotool({"keydown", c.held});
        ::testing::internal::CaptureStdout();
        auto result = road.inject("ação", target_xid);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(shows("ação")) << target.standard_output();

        desktop.xdotool({"key", c.key});
        EXPECT_TRUE(shows(c.while_held)) << "typed while " << c.held << " is held: " << target.standard_output();
        desktop.xdotool({"keyup", c.held});
        desktop.xdotool({"key", c.key});
        EXPECT_TRUE(shows(c.after)) << "typed after " << c.held << " was let go: " << target.standard_output();
        if (c.held == "Caps_Lock") desktop.xdotool({"key", "Caps_Lock"});
    }
}

TEST(X11Clipboard, CountsTheFetchesOfItsTextUntilAnotherOwnerTakesIt) {
    Desktop desktop(true);
    ASSERT_TRUE(desktop.ready());
    auto clipboard = make_gtk_clipboard();
    ChildProcess target({MURENTA_PASTE_TARGET}, {{"DISPLAY", desktop.name()}});
    ASSERT_TRUE(pump_until([&] { return target.standard_output().find("ready 0x") != std::string::npos; }, 5s));
    pump_for(300ms);

    using Fetch = Clipboard::Fetch;
    const std::string ready = target.standard_output();
    const WindowHandle target_xid = std::stoull(ready.substr(ready.find("ready 0x") + 6), nullptr, 16);
    auto windows = make_x11_window_system();
    ASSERT_TRUE(clipboard->set_text("um"));
    EXPECT_EQ(clipboard->fetches(), 0u);
    EXPECT_EQ(clipboard->wait_for_fetch(0, 0ms).outcome, Fetch::unread);
    desktop.xdotool({"key", "ctrl+v"});
    ASSERT_TRUE(pump_until([&] { return clipboard->fetches() == 1; }, 5s)) << target.standard_output();
    const auto first = clipboard->wait_for_fetch(0, 0ms);
    EXPECT_EQ(first.outcome, Fetch::fetched);
    // The read is the target's, and no other program's.
    EXPECT_EQ(first.reader, target_xid);
    EXPECT_TRUE(windows->reader_is(first.reader, target_xid));
    EXPECT_FALSE(windows->reader_is(first.reader, DefaultRootWindow(desktop.probe())));
    EXPECT_EQ(clipboard->wait_for_fetch(1, 0ms).outcome, Fetch::unread);
    // The target prints what it got once the answer reaches it, after our count.
    EXPECT_TRUE(pump_until([&] { return target.standard_output().find("got " + hex("um")) != std::string::npos; }, 3s))
        << target.standard_output();

    // A new text starts its own count; the old one's clearing does not spoil it.
    ASSERT_TRUE(clipboard->set_text("dois"));
    pump_for(100ms);
    EXPECT_EQ(clipboard->fetches(), 0u);

    // Another program takes the clipboard: a waiting paste learns it at once.
    Display* other = desktop.probe();
    const Window owner = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), owner, CurrentTime);
    XSync(other, False);
    EXPECT_FALSE(windows->reader_is(owner, target_xid));
    std::atomic<bool> waited{false};
    std::atomic<Fetch> fetched{Fetch::fetched};
    const auto started = std::chrono::steady_clock::now();
    const auto limit = testing::patient(20s);
    std::thread waiter([&] {
        fetched = clipboard->wait_for_fetch(0, limit).outcome;
        waited = true;
    });
    ASSERT_TRUE(pump_until([&] { return waited.load(); }, 30s));
    waiter.join();
    EXPECT_EQ(fetched.load(), Fetch::taken);
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit) << "the wait ran to its limit";
    XDestroyWindow(other, owner);
    XSync(other, False);
}

}  // namespace
}  // namespace murenta
