// Pastes that meet each other: a shortcut that holds the
// keyboard, a target that reads the clipboard late. Fakes of the desktop; the
// main thread's work is served by the test's own loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "injector/injector.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "support/manual_scheduler.h"
#include "support/patience.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;

struct Desk {
    FakeShell shell;
    FakeGlobalShortcuts* shortcuts = nullptr;
    FakeClipboard* clipboard = nullptr;
    FakeWindowSystem* windows = nullptr;
    std::unique_ptr<App> app;

    Desk() {
        shell.add_window("main", true).handle = 0x100;
        shell.add_window("overlay").handle = 0x200;
        PlatformServices services;
        auto keys = std::make_unique<FakeGlobalShortcuts>();
        shortcuts = keys.get();
        services.global_shortcuts = std::move(keys);
        auto clip = std::make_unique<FakeClipboard>();
        clipboard = clip.get();
        services.clipboard = std::move(clip);
        auto win = std::make_unique<FakeWindowSystem>();
        windows = win.get();
        windows->target_reads = clipboard;
        windows->keyboard_holder = shortcuts;
        services.window_system = std::move(win);
        services.scheduler = std::make_unique<testing::ManualScheduler>();
        app = std::make_unique<App>(shell, std::move(services),
                                    [] { return Result<std::filesystem::path>(fail("unknown path")); });
    }

    // Starts a paste on a thread of its own, as the pipeline does.
    struct Paste {
        std::thread thread;
        Result<void> result;
        std::atomic<bool> done{false};
    };
    std::unique_ptr<Paste> start(std::string text, WindowHandle target, PasteTiming timing) {
        auto paste = std::make_unique<Paste>();
        paste->thread = std::thread([this, p = paste.get(), text, target, timing] {
            p->result = inject_text(*app, text, target, timing);
            p->done = true;
        });
        return paste;
    }
    // Serves the main thread until every paste is over, or for `at_most` (by
    // default a hang guard, stretched by the tests' patience).
    void serve(const std::vector<Paste*>& pastes, std::chrono::milliseconds at_most = testing::patient(10s)) {
        const auto until = std::chrono::steady_clock::now() + at_most;
        const auto all_done = [&] {
            for (auto* p : pastes)
                if (!p->done) return false;
            return true;
        };
        while (!all_done() && std::chrono::steady_clock::now() < until) {
            shell.run_posted();
            std::this_thread::sleep_for(1ms);
        }
        if (all_done())
            for (auto* p : pastes)
                if (p->thread.joinable()) p->thread.join();
    }
};

// The paste's own limits, where the test lets go of the keys or reads the
// text in time: guards against a hang, stretched by the tests' patience.
const PasteTiming kQuick{.settle = 0ms, .shortcut_held = testing::patient(5s), .fetch = testing::patient(2s)};

TEST(Paste, WhileTheShortcutHoldsTheKeyboardThePasteWaitsForItsRelease) {
    Desk d;
    d.shortcuts->hold_keys();
    ::testing::internal::CaptureStdout();
    auto paste = d.start("primeira", 0x42, kQuick);
    d.serve({paste.get()}, 200ms);
    EXPECT_FALSE(paste->done);
    EXPECT_TRUE(d.windows->calls().empty()) << "keys sent into the grab";
    EXPECT_EQ(d.clipboard->text(), std::nullopt);

    d.shortcuts->let_go_keys();
    d.serve({paste.get()});
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paste->done);
    EXPECT_TRUE(paste->result) << paste->result.error();
    EXPECT_EQ(d.clipboard->fetched(), (std::vector<std::string>{"primeira"}));
    EXPECT_EQ(log, "[murenta] texto inserido via Ctrl+V (destino 0x42)\n");
}

TEST(Paste, AShortcutHeldPastTheLimitFailsWithoutTouchingTheClipboard) {
    Desk d;
    d.clipboard->preset("antes");
    d.shortcuts->hold_keys();
    ::testing::internal::CaptureStdout();
    auto paste = d.start("texto", 0x42, PasteTiming{.settle = 0ms, .shortcut_held = 50ms, .fetch = 2s});
    d.serve({paste.get()});
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paste->done);
    ASSERT_FALSE(paste->result);
    EXPECT_EQ(paste->result.error(), "o atalho de ditado continuou pressionado e o texto não foi colado");
    EXPECT_EQ(d.clipboard->text(), "antes");
    EXPECT_TRUE(d.windows->calls().empty());
    EXPECT_EQ(log, "");
}

// The next dictation's keys go down around a paste and are let go 30 ms
// later: no key of the Ctrl+V goes out while one is down, and the text
// reaches the target once, after the release.
TEST(Paste, NoKeyOfThePasteGoesOutWhileTheShortcutIsDownAndTheTextArrivesOnceAfterIt) {
    using Key = FakeWindowSystem::Key;
    enum class When { before_control, before_v, as_v_goes };
    struct Case {
        std::string name;
        When when;
        bool press;  // the main key too, else only the modifiers
        int times;   // in that many pastes in a row
        bool inserted;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> clean{"activate 0x42", "paste"};
    const std::vector<Case> cases{
        {"nothing held", When::before_control, true, 0, true, clean},
        {"a press during the pause before Ctrl", When::before_control, true, 1, true,
         {"activate 0x42", "paste", "paste held back", "activate 0x42", "paste"}},
        {"Ctrl and Alt held between Ctrl and V", When::before_v, false, 1, true,
         {"activate 0x42", "paste", "paste held back", "activate 0x42", "paste"}},
        {"a press between Ctrl and V", When::before_v, true, 1, true,
         {"activate 0x42", "paste", "paste held back", "activate 0x42", "paste"}},
        {"a press as the V goes", When::as_v_goes, true, 1, true,
         {"activate 0x42", "paste", "paste taken", "activate 0x42", "paste"}},
        {"a press as the V goes, three times", When::as_v_goes, true, 3, false,
         {"activate 0x42", "paste", "paste taken", "activate 0x42", "paste", "paste taken", "activate 0x42", "paste",
          "paste taken"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        int held = 0;
        std::vector<std::thread> releases;
        auto hold = [&] {
            if (held++ >= c.times) return;
            if (c.press)
                d.shortcuts->hold_keys();
            else
                d.shortcuts->hold_modifiers();
            releases.emplace_back([&] {
                std::this_thread::sleep_for(30ms);
                d.shortcuts->let_go_keys();
            });
        };
        d.windows->on_key = [&](Key key) {
            if ((key == Key::control && c.when == When::before_control) || (key == Key::v && c.when == When::before_v))
                hold();
        };
        d.windows->on_paste = [&] {
            if (c.when == When::as_v_goes) hold();
        };
        ::testing::internal::CaptureStdout();
        auto paste = d.start("texto", 0x42, PasteTiming{.settle = 0ms, .shortcut_held = testing::patient(5s), .fetch = 150ms});
        d.serve({paste.get()});
        const std::string log = ::testing::internal::GetCapturedStdout();
        for (auto& t : releases) t.join();
        ASSERT_TRUE(paste->done);
        EXPECT_EQ(paste->result.ok(), c.inserted);
        if (!c.inserted) {
            EXPECT_EQ(paste->result.error(),
                      "o Ctrl+V não chegou à janela alvo: o atalho de ditado foi pressionado ao mesmo tempo");
        }
        EXPECT_EQ(log, c.inserted ? "[murenta] texto inserido via Ctrl+V (destino 0x42)\n" : "");
        EXPECT_EQ(d.windows->calls(), c.calls);
        EXPECT_EQ(d.clipboard->fetched().size(), c.inserted ? 1u : 0u);
    }
}

// The user holds Ctrl+Alt for the next dictation before its main key: the
// paste waits for their release, however long, and then goes.
TEST(Paste, HeldModifiersOfTheShortcutHoldThePasteBackUntilTheyAreLetGo) {
    Desk d;
    d.shortcuts->hold_modifiers();
    ::testing::internal::CaptureStdout();
    auto paste = d.start("primeira", 0x42, kQuick);
    d.serve({paste.get()}, 300ms);
    EXPECT_FALSE(paste->done);
    EXPECT_TRUE(d.windows->calls().empty()) << "keys sent under the user's modifiers";
    d.shortcuts->let_go_keys();
    d.serve({paste.get()});
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paste->done);
    EXPECT_TRUE(paste->result) << paste->result.error();
    EXPECT_EQ(d.windows->calls(), (std::vector<std::string>{"activate 0x42", "paste"}));
    EXPECT_EQ(d.clipboard->fetched(), (std::vector<std::string>{"primeira"}));
    EXPECT_EQ(log, "[murenta] texto inserido via Ctrl+V (destino 0x42)\n");
}

TEST(Paste, TheNextTextWaitsUntilTheTargetHasReadThePreviousOne) {
    Desk d;
    d.windows->target_reads = nullptr;  // a busy target: it reads 150 ms after each Ctrl+V
    std::vector<std::thread> readers;
    d.windows->on_paste = [&] {
        readers.emplace_back([&] {
            std::this_thread::sleep_for(150ms);
            d.clipboard->fetch(0x42);
        });
    };
    ::testing::internal::CaptureStdout();
    auto first = d.start("um", 0x42, kQuick);
    auto second = d.start("dois", 0x42, kQuick);
    d.serve({first.get(), second.get()});
    ::testing::internal::GetCapturedStdout();
    for (auto& t : readers) t.join();
    EXPECT_TRUE(first->result);
    EXPECT_TRUE(second->result);
    auto fetched = d.clipboard->fetched();
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"dois", "um"})) << "one text read twice, the other never";
}

// A window that reads nothing on Ctrl+V (where it is no paste) cannot tell a
// lost text from a refused one; a window that has read our texts can.
TEST(Paste, AnUnreadTextIsAFailureOnlyInAWindowThatHasReadOursBefore) {
    Desk d;
    constexpr PasteTiming timing{.settle = 0ms, .shortcut_held = 5s, .fetch = 50ms};
    ::testing::internal::CaptureStdout();
    auto first = d.start("um", 0x42, timing);
    d.serve({first.get()});
    d.windows->target_reads = nullptr;
    auto second = d.start("dois", 0x42, timing);
    d.serve({second.get()});
    auto elsewhere = d.start("três", 0x43, timing);
    d.serve({elsewhere.get()});
    const std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(first->result);
    ASSERT_FALSE(second->result);
    EXPECT_EQ(second->result.error(), "a janela alvo não leu o texto da área de transferência depois do Ctrl+V");
    EXPECT_TRUE(elsewhere->result) << elsewhere->result.error();
    EXPECT_EQ(log,
              "[murenta] texto inserido via Ctrl+V (destino 0x42)\n"
              "[murenta] texto inserido via Ctrl+V (destino 0x43)\n");
    EXPECT_EQ(d.windows->calls(), (std::vector<std::string>{"activate 0x42", "paste", "activate 0x42", "paste",
                                                            "activate 0x43", "paste"}));
}

// Keys go only where the target will get them: a window refused the focus,
// or one whose keyboard another program holds (a password prompt's grab),
// gets no Ctrl+V once the paste's wait for the focus is over, nor does a
// window that is gone; the text waits on the clipboard either way.
TEST(Paste, KeysThatWouldReachAnotherWindowAreNotSentAndTheTextStaysOnTheClipboard) {
    struct Case {
        const char* name;
        bool refused;
        bool grabbed;
        bool gone;
        std::vector<std::string> calls_start;
        std::string log;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"recusada", true, false, false, {"activate 0x42", "paste", "paste refused: focus elsewhere"},
         "[murenta] aviso: SetForegroundWindow falhou para 0x42\n",
         "a janela alvo 0x42 não recebeu o foco; o texto não foi colado e ficou na área de transferência"},
        {"teclado de outro programa", false, true, false, {"activate 0x42", "paste", "paste refused: keyboard taken"},
         "",
         "outro programa está com o teclado (uma janela de senha, por exemplo); o texto não foi colado e ficou na "
         "área de transferência"},
        {"fechada", true, false, true, {"activate 0x42"}, "",
         "a janela alvo 0x42 foi fechada antes da colagem; o texto ficou na área de transferência"},
        {"livre", false, false, false, {"activate 0x42", "paste"},
         "[murenta] texto inserido via Ctrl+V (destino 0x42)\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        d.windows->foreground = 0x43;
        if (c.refused) d.windows->activate_failure = "o gerenciador de janelas recusou o foco";
        d.windows->keyboard_grabbed = c.grabbed;
        if (c.gone) d.windows->gone.insert(0x42);
        ::testing::internal::CaptureStdout();
        auto paste = d.start("texto", 0x42, PasteTiming{.settle = 0ms, .shortcut_held = 5s, .fetch = 2s, .focus = 100ms});
        d.serve({paste.get()});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.log);
        ASSERT_TRUE(paste->done);
        EXPECT_EQ(paste->result ? std::nullopt : std::optional(paste->result.error()), c.error);
        const auto calls = d.windows->calls();
        ASSERT_GE(calls.size(), c.calls_start.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(c.calls_start.size())),
                  c.calls_start);
        // Tried again while the wait lasts, never typed.
        for (std::size_t i = c.calls_start.size(); i < calls.size(); ++i)
            EXPECT_TRUE(calls[i] == "paste" || calls[i] == c.calls_start.back()) << calls[i];
        EXPECT_EQ(d.clipboard->text(), "texto");
        EXPECT_EQ(d.clipboard->fetched().size(), c.error ? 0u : 1u) << "the text reached a window";
    }
}

// A focus that comes late, or a grab that ends, within the wait: the keys
// go then, once.
TEST(Paste, AFocusThatComesWithinTheWaitGetsThePaste) {
    Desk d;
    d.windows->activate_failure = "ainda não";
    d.windows->foreground = 0x43;
    d.windows->keyboard_grabbed = true;
    std::atomic<int> tries{0};
    d.windows->on_key = [&](FakeWindowSystem::Key key) {
        if (key != FakeWindowSystem::Key::control || ++tries != 3) return;
        d.windows->foreground = 0x42;
        d.windows->keyboard_grabbed = false;
    };
    ::testing::internal::CaptureStdout();
    auto paste = d.start("texto", 0x42, PasteTiming{.settle = 0ms, .shortcut_held = 5s, .fetch = 2s,
                                                    .focus = testing::patient(5s)});
    d.serve({paste.get()});
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paste->done);
    EXPECT_TRUE(paste->result) << paste->result.error();
    EXPECT_EQ(d.clipboard->fetched(), (std::vector<std::string>{"texto"}));
}

// Whose read counts: the target's own windows' (a hidden one included);
// another program's read says nothing about the target, and after a
// clipboard manager has taken the text over, the target's read goes to the
// manager, where it cannot be seen.
TEST(Paste, OnlyTheTargetsReadsCountAndAClipboardTakenOverCannotTellAFailure) {
    struct Case {
        const char* name;
        std::optional<WindowHandle> read_through;  // of the Ctrl+V's read; none: no read
        bool taken_before;  // the manager takes the text as soon as it is set
        bool taken_after;   // the manager takes it after the Ctrl+V, the target not yet read
        bool inserted;
    };
    const Case cases[] = {
        {"the target reads", 0x42, false, false, true},
        {"a hidden window of the target reads", 0x4201, false, false, true},
        {"another program reads", 0x77, false, false, false},
        {"nobody reads", std::nullopt, false, false, false},
        {"the manager took it before the keys", std::nullopt, true, false, true},
        {"the manager took it after the keys", std::nullopt, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        d.windows->parents[0x4201] = 0x42;
        constexpr PasteTiming timing{.settle = 0ms, .shortcut_held = 5s, .fetch = 100ms, .focus = 1s};
        ::testing::internal::CaptureStdout();
        auto first = d.start("um", 0x42, timing);  // the target reads our texts
        d.serve({first.get()});
        ASSERT_TRUE(first->result) << first->result.error();

        if (c.read_through) {
            d.windows->read_through = *c.read_through;
        } else {
            d.windows->target_reads = nullptr;
        }
        if (c.taken_before) {
            d.windows->on_key = [&](FakeWindowSystem::Key) { d.clipboard->take_over(); };
        }
        if (c.taken_after) d.windows->on_paste = [&] { d.clipboard->take_over(); };
        auto second = d.start("dois", 0x42, timing);
        d.serve({second.get()});
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(second->done);
        EXPECT_EQ(second->result.ok(), c.inserted);
        if (!c.inserted) {
            EXPECT_EQ(second->result.error(), "a janela alvo não leu o texto da área de transferência depois do Ctrl+V");
        }
    }
}

// Once a manager has taken the text over, the target reads it from there,
// unseen: the paste holds the next text back a while, so that it cannot take
// the clipboard before that read.
TEST(Paste, AClipboardTakenOverHoldsTheNextTextBackAWhile) {
    Desk d;
    constexpr PasteTiming timing{.settle = 0ms, .shortcut_held = 5s, .fetch = 5s, .focus = 1s};
    std::chrono::steady_clock::time_point pasted;
    d.windows->target_reads = nullptr;
    d.windows->on_paste = [&] {
        pasted = std::chrono::steady_clock::now();
        d.clipboard->take_over();
    };
    ::testing::internal::CaptureStdout();
    auto paste = d.start("texto", 0x42, timing);
    d.serve({paste.get()});
    const auto returned = std::chrono::steady_clock::now();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paste->done);
    EXPECT_TRUE(paste->result) << paste->result.error();
    EXPECT_GE(returned - pasted, kTakenReadWait);
    EXPECT_LT(returned - pasted, timing.fetch);  // not the whole wait for a read it cannot see
}

}  // namespace
}  // namespace murenta
