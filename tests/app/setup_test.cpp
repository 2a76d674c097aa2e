// The setup hook and the window hooks, on fakes of every platform service.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "app/startup.h"
#include "audio/recorder.h"
#include "commands/export.h"
#include "core/unique_fd.h"
#include "db/db.h"
#include "injector/injection_target.h"
#include "platform/fake/fake_audio_device.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_key_protector.h"
#include "platform/fake/fake_shell.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "stt/engine.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Runs the setup hook and the window hooks inside the test process and checks what they leave
// behind: registered state, printed lines, emitted events, files and tray calls. SetupFixture
// builds an App over a temporary home, moves the fake services into it and keeps raw pointers to
// two of them. Whatever a start should meet, such as seeded files, an armed failure or a replaced
// callback, must be in place before setup_app runs. The last test skips the fixture and the hook,
// and looks at the order in which App is torn down.
struct SetupFixture {
    testing::TempDir home;
    FakeShell shell;
    // Borrowed from app, which owns the service once the constructor is done: this pointer and the
    // next dangle as soon as app is reset.
    NullTrayHost* tray = nullptr;
    FakeGlobalShortcuts* shortcuts = nullptr;
    // Declared last so that it is destroyed first, while the shell and the temporary home it was
    // built on still exist.
    std::unique_ptr<App> app;

    explicit SetupFixture(DataDirResolver resolver = {}) {
        auto tray_host = std::make_unique<NullTrayHost>();
        // Taken before the move below; moving a unique_ptr leaves the object where it is, so the
        // pointer stays good.
        tray = tray_host.get();
        // An empty std::function tests false, so a fixture without an argument gets this default.
        // It only names the directory and creates nothing, which is why tests that seed files
        // create it first.
        if (!resolver) resolver = [dir = home.path() / "com.murenta.app"]() -> Result<fs::path> { return dir; };
        PlatformServices services;
        services.audio_devices = std::make_shared<FakeAudioDevices>();
        services.key_protector = std::make_unique<testing::FakeKeyProtector>();
        services.tray_host = std::move(tray_host);
        auto global_shortcuts = std::make_unique<FakeGlobalShortcuts>();
        shortcuts = global_shortcuts.get();
        services.global_shortcuts = std::move(global_shortcuts);
        app = std::make_unique<App>(shell, std::move(services), std::move(resolver));
    }
    fs::path data_dir() const { return home.path() / "com.murenta.app"; }
};

TEST(SetupApp, RegistersTheFivePiecesInOrderThenBuildsTheTray) {
    SetupFixture fixture;
    ::testing::internal::CaptureStdout();
    auto done = setup_app(*fixture.app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error();

    const std::vector<std::type_index> expected{typeid(Recorder), typeid(SttEngine), typeid(InjectionTarget),
                                                typeid(Settings), typeid(Db)};
    // Vector equality checks order and count together: a swapped, missing or additional
    // registration fails.
    EXPECT_EQ(fixture.app->state().registration_order(), expected);
    // The whole output is compared, so an extra warning line would fail here too.
    EXPECT_EQ(out,
              "[murenta] settings carregadas: onboarding_done=false\n[murenta] tray criado\n"
              "[murenta] atalho global registrado: Ctrl+Alt+Space\n");
    EXPECT_EQ(fixture.shortcuts->registered(), (std::vector<Hotkey>{Hotkey{true, true, false, false, "Space"}}));
    ASSERT_EQ(fixture.tray->built().size(), 1u);
    EXPECT_EQ(fixture.tray->built()[0].id, "main-tray");
    EXPECT_TRUE(fs::exists(fixture.data_dir() / "murenta.db"));
    // Defaults are used from memory; a first start must not write them to disk.
    EXPECT_FALSE(fs::exists(fixture.data_dir() / "settings.json"));
    EXPECT_FALSE(fixture.app->state().get<Recorder>()->lock()->is_recording());
}

TEST(SetupApp, ATakenShortcutIsAWarningAndAnEventNotAFailure) {
    SetupFixture fixture;
    // Has to be set before setup_app, which is when the registration is tried. The text comes back
    // inside the parentheses of the warning.
    fixture.shortcuts->refuse_with = "a combinação já está registrada por outro programa";
    ::testing::internal::CaptureStdout();
    auto done = setup_app(*fixture.app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error();
    EXPECT_NE(out.find("[murenta] ATENÇÃO: atalho global Ctrl+Alt+Space já está em uso (a combinação já está "
                       "registrada por outro programa). O app abrirá sem o atalho — troque em Configurações.\n"),
              std::string::npos)
        << out;
    // The payload is JSON, hence the quotes inside the string. The event goes out although the
    // registration was refused.
    EXPECT_EQ(fixture.shell.events(),
              (std::vector<std::pair<std::string, std::string>>{{"shortcut-changed", "\"Ctrl+Alt+Space\""}}));
}

TEST(SetupApp, ASavedShortcutWithoutModifiersIsNotGrabbed) {
    SetupFixture fixture;
    fs::create_directories(fixture.data_dir());
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before setup_app reads it. It would not create a missing parent directory, hence the line
    // above.
    std::ofstream(fixture.data_dir() / "settings.json")
        << R"({"shortcut":{"ctrl":false,"alt":false,"shift":false,"win":false,"key":"KeyA"}})";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(setup_app(*fixture.app));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fixture.shortcuts->registered().empty());
    // The saved key code "KeyA" is shown as "A", both in this warning and in the event below.
    EXPECT_NE(out.find("[murenta] ATENÇÃO: atalho global A não tem modificador e não foi registrado, para não "
                       "tomar a tecla dos outros programas."),
              std::string::npos)
        << out;
    EXPECT_EQ(fixture.shell.events(), (std::vector<std::pair<std::string, std::string>>{{"shortcut-changed", "\"A\""}}));
}

TEST(SetupApp, AFailingDatabaseEndsTheHookWithSqlitesTextAndNoTray) {
    SetupFixture fixture;
    fs::create_directories(fixture.data_dir());
    // 2048 bytes without SQLite's file header, which SQLite refuses as not being a database.
    std::ofstream(fixture.data_dir() / "murenta.db") << std::string(2048, 'x');
    ::testing::internal::CaptureStdout();
    auto done = setup_app(*fixture.app);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "file is not a database");
    EXPECT_TRUE(fixture.tray->built().empty());
    // The lookup yields null for a type that was not registered, so a failed open must leave no Db
    // in the state.
    EXPECT_EQ(fixture.app->state().get<Db>(), nullptr);
}

TEST(SetupApp, ATrayThatCannotBeBuiltEndsTheHookWithItsText) {
    SetupFixture fixture;
    fixture.tray->fail_next_build("no session bus");
    ::testing::internal::CaptureStdout();
    auto done = setup_app(*fixture.app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no session bus");
    EXPECT_EQ(out.find("tray criado"), std::string::npos);
}

TEST(SetupApp, WithoutAHomeTheSettingsAreTheDefaultsAndTheDatabaseFails) {
    SetupFixture fixture([]() -> Result<fs::path> { return fail("unknown path"); });
    ::testing::internal::CaptureStdout();
    auto done = setup_app(*fixture.app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "unknown path");
    // Settings fall back to defaults and are still logged, then the database needs the directory
    // and stops the hook. Exact equality also rules out the tray and shortcut lines.
    EXPECT_EQ(out, "[murenta] settings carregadas: onboarding_done=false\n");
}

// An export killed midway leaves its hidden temporary, which no later export
// meets (each has a name of its own): the start removes it, and keeps the
// temporary of an export that another instance is writing.
TEST(SetupApp, RemovesTheTemporariesOfKilledExportsButNotOfLiveOnes) {
    testing::TempDir home;
    const fs::path data_dir = home.path() / "com.murenta.app";
    const fs::path exports = data_dir / "exports";
    fs::create_directories(exports);
    // Reads the directory afresh on every call, so the same lambda serves the loop below and the
    // final check after setup.
    const auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(exports))
            if (is_export_temporary(entry.path().filename().string())) names.push_back(entry.path().filename().string());
        return names;
    };
    // The real writer, killed in the middle of a large export; forked before
    // the application starts any thread.
    const std::string content(16 * 1024 * 1024, 'x');
    // Stops at the first temporary left behind. The delay before the kill varies so that one lands
    // in the middle of a write: 1000, 2733, 4466 microseconds and so on, wrapping at attempt 12 to
    // 1796 and staying below 21000.
    for (int attempt = 0; attempt < 200 && temporaries().empty(); ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must not return into the test runner, so it writes until SIGKILL, which
            // lets no cleanup run. The parent waits for its end before it looks at the directory
            // again.
            for (;;) (void)replace_file(exports / "murenta-20261216-120000.csv", content);
        }
        ::usleep(static_cast<useconds_t>(1000 + (attempt * 1733) % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    const auto killed = temporaries();
    // Without a leftover the final check would prove nothing about removal.
    ASSERT_FALSE(killed.empty()) << "no export was killed before its rename";

    // Another instance's export in progress holds its temporary locked; locks
    // belong to open files, so a second open stands for that process.
    const fs::path live = exports / ".murenta-20261216-120001.json.InUse1";
    std::ofstream(live) << "[";
    // Must stay open until setup_app has returned: closing it would drop the lock that marks this
    // temporary as in use.
    const UniqueFd writing(::open(live.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(writing.get(), LOCK_EX | LOCK_NB), 0);
    std::ofstream(exports / "notas.txt") << "minhas";

    // Points the App at this test's own directory, not at the fixture's home.
    SetupFixture fixture([data_dir]() -> Result<fs::path> { return data_dir; });
    ::testing::internal::CaptureStdout();
    auto done = setup_app(*fixture.app);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error();

    // Exact equality covers both halves: the killed exports' files are gone and the locked one is
    // kept.
    EXPECT_EQ(temporaries(), std::vector<std::string>{live.filename().string()});
    EXPECT_TRUE(fs::exists(exports / "notas.txt"));
}

TEST(SetupApp, TrayEntriesReachTheApplication) {
    SetupFixture fixture;
    auto& main = fixture.shell.add_window("main");
    int toggles = 0;
    // Replaced by a counter, so the tray entry can be followed without a real recording.
    fixture.app->toggle_recording_now = [&] { ++toggles; };
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(setup_app(*fixture.app));
    ::testing::internal::GetCapturedStdout();

    fixture.tray->choose_menu_entry("toggle_rec");
    fixture.tray->choose_menu_entry("show");
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    // Empty until something asks for an exit; quit then sets it to 0, which still counts as set.
    EXPECT_FALSE(fixture.shell.exit_code());
    fixture.tray->choose_menu_entry("quit");
    EXPECT_EQ(fixture.shell.exit_code(), 0);
}

TEST(WindowHooks, OnlyAClosingMainIsHiddenInsteadOfClosed) {
    SetupFixture fixture;
    auto& main = fixture.shell.add_window("main", true);
    auto& overlay = fixture.shell.add_window("overlay", true);
    const struct {
        const char* label;
        WindowEventKind kind;
        bool prevented;
    } cases[] = {
        {"main", WindowEventKind::close_requested, true},
        {"overlay", WindowEventKind::close_requested, false},
        {"Main", WindowEventKind::close_requested, false},
        {"main", WindowEventKind::focused, false},
        {"main", WindowEventKind::resized, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(on_main_window_event(*fixture.app, c.label, c.kind), c.prevented) << c.label;
    // One "hide" for the five events: the match on the label is case-sensitive, and other event
    // kinds leave the window alone.
    EXPECT_EQ(main.calls, std::vector<std::string>{"hide"});
    EXPECT_FALSE(main.is_visible());
    EXPECT_TRUE(overlay.calls.empty());

    // A main window that cannot be hidden still keeps its close prevented.
    main.failure = "cannot hide";
    EXPECT_TRUE(on_main_window_event(*fixture.app, "main", WindowEventKind::close_requested));
}

TEST(WindowHooks, ShowingMainRunsEveryStepEvenWhenOneFails) {
    SetupFixture fixture;
    show_main_window(*fixture.app);  // no main window: nothing happens
    auto& main = fixture.shell.add_window("main");
    main.minimized = true;
    // The fake notes a call even when it fails, so the list below shows that the later steps were
    // still tried.
    main.failure = "gone";
    show_main_window(*fixture.app);
    EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// A shortcut service whose key watcher reports one last release while the
// service is being stopped, as a push-to-talk key let go during the program's
// end would.
class ReleasedWhileStopping final : public GlobalShortcuts {
public:
    ~ReleasedWhileStopping() override {
        // The join keeps handler_ alive for as long as the thread uses it, since members are
        // destroyed after this body. Without a registration there is nothing to call.
        if (handler_) std::thread([this] { handler_(ShortcutState::released); }).join();
    }
    Result<void> register_hotkey(const Hotkey&, ShortcutHandler handler) override {
        handler_ = std::move(handler);
        return {};
    }
    // Does nothing on purpose: the handler has to survive until the destructor, even if it is
    // unregistered first.
    void unregister_hotkey(const Hotkey&) override {}
    void unregister_all() override {}

private:
    ShortcutHandler handler_;
};

TEST(AppTeardown, AReleaseSeenWhileTheShortcutServiceStopsHandsItsWorkToALivePool) {
    FakeShell shell;
    PlatformServices services;
    services.global_shortcuts = std::make_unique<ReleasedWhileStopping>();
    auto app = std::make_unique<App>(shell, std::move(services), [] { return Result<fs::path>(fs::path("/")); });
    // Atomic because a pool thread may write it while this thread reads it later.
    std::atomic<bool> ran{false};
    // Captures the App itself, not the unique_ptr, which is already null while reset() runs the
    // destructor.
    ASSERT_TRUE(app->global_shortcuts().register_hotkey(Hotkey{}, [&app = *app, &ran](ShortcutState) {
        app.workers().submit([&ran] { ran = true; });
    }));
    // The service's destructor fires the release in here, so the pool must outlive the service and
    // finish the submitted work before reset() returns.
    app.reset();
    EXPECT_TRUE(ran) << "the release's work went to a pool that was already gone";
}

}  // namespace
}  // namespace murenta
