#include "injector/injector.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

#include "core/log.h"

namespace murenta {
namespace {

constexpr const char* kOwnWindow = "janela alvo pertence ao próprio Murenta";

// The focus has gone on to some other window: the text stays where the user
// can still paste it by hand.
std::string closed_window_text(WindowHandle target) {
    return "a janela alvo " + window_handle_text(target) +
           " foi fechada antes da colagem; o texto ficou na área de transferência";
}

// Keys that would reach another window: the text stays where the user can
// paste it by hand.
std::string keyboard_taken_text() {
    return "outro programa está com o teclado (uma janela de senha, por exemplo); o texto não foi colado e "
           "ficou na área de transferência";
}
std::string focus_elsewhere_text(WindowHandle target) {
    return "a janela alvo " + window_handle_text(target) +
           " não recebeu o foco; o texto não foi colado e ficou na área de transferência";
}

// How often a paste looks at the keyboard while the user holds a modifier of
// the shortcut without its main key (no grab tells when that ends), and at
// the focus while it is not the target's.
constexpr std::chrono::milliseconds kFreeKeysPoll{20};

// How many times a Ctrl+V that a press took goes out again.
constexpr int kPasteResends = 2;

// Main thread: whether `target` is one of our two windows, compared as top
// levels (a focus answer can be a child of one of them).
bool is_own_window(App& app, WindowHandle target) {
    WindowSystem& windows = app.window_system();
    const WindowHandle target_top = windows.top_level_of(target);
    for (const char* label : {"main", "overlay"}) {
        ShellWindow* window = app.shell().window(label);
        if (!window) continue;
        const WindowHandle own = window->native_handle();
        if (own == 0) continue;
        if (own == target || (target_top != 0 && windows.top_level_of(own) == target_top)) return true;
    }
    return false;
}

// Until no key of the dictation shortcut is down, modifiers included; false
// when `until` comes first.
bool wait_for_free_keys(App& app, std::chrono::steady_clock::time_point until) {
    GlobalShortcuts& shortcuts = app.global_shortcuts();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!shortcuts.wait_until_keys_free(std::max(left, std::chrono::milliseconds(0)))) return false;
        if (app.shell().run_on_main([&] { return !shortcuts.shortcut_keys_down({}); })) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kFreeKeysPoll);
    }
}

}  // namespace

std::string window_handle_text(WindowHandle window) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(window));
    return buffer;
}

Result<void> inject_text(App& app, std::string_view text, WindowHandle target, PasteTiming timing) {
    if (text.empty()) return fail("texto vazio");
    if (target == 0) return fail(kOwnWindow);

    std::lock_guard one_paste(app.injection_lock());
    // The window lookup belongs to the main thread.
    auto own = app.shell().run_on_main([&]() -> Result<void> {
        if (is_own_window(app, target)) return fail(kOwnWindow);
        return {};
    });
    if (!own) return own;

    GlobalShortcuts& shortcuts = app.global_shortcuts();
    Clipboard& clipboard = app.clipboard();
    WindowSystem& windows = app.window_system();
    const auto keys_free = [&shortcuts](std::span<const std::uint32_t> typed) {
        return !shortcuts.shortcut_keys_down(typed);
    };
    int resends = 0;
    for (;;) {
        // Each hold of the next dictation may last as long as a recording.
        if (!wait_for_free_keys(app, std::chrono::steady_clock::now() + timing.shortcut_held))
            return fail("o atalho de ditado continuou pressionado e o texto não foi colado");
        auto placed = app.shell().run_on_main([&] { return clipboard.set_text(text); });
        if (!placed) return placed;

        const std::uint32_t saved_timeout = windows.foreground_lock_timeout();
        windows.set_foreground_lock_timeout(0);
        const bool attached = windows.attach_input_to(target);
        auto raised = windows.activate(target);
        if (attached) windows.detach_input_from(target);
        windows.set_foreground_lock_timeout(saved_timeout);
        if (!raised) {
            // A window that exists but was refused the focus may still get
            // it before the keys go; they wait for it below.
            if (windows.top_level_of(target) == 0) return fail(closed_window_text(target));
            log_line("aviso: SetForegroundWindow falhou para " + window_handle_text(target));
        }

        std::this_thread::sleep_for(timing.settle);
        const auto focus_until = std::chrono::steady_clock::now() + timing.focus;
        std::uint64_t presses = 0;
        std::uint64_t fetched = 0;
        Result<WindowSystem::PasteSent> sent = WindowSystem::PasteSent::held_back;
        for (;;) {
            presses = shortcuts.presses_reported();
            fetched = clipboard.fetches();
            sent = windows.send_paste(target, keys_free);
            if (!sent) return fail(sent.error());
            if (*sent != WindowSystem::PasteSent::focus_elsewhere && *sent != WindowSystem::PasteSent::keyboard_taken)
                break;
            if (std::chrono::steady_clock::now() >= focus_until)
                return fail(*sent == WindowSystem::PasteSent::keyboard_taken ? keyboard_taken_text()
                                                                             : focus_elsewhere_text(target));
            std::this_thread::sleep_for(kFreeKeysPoll);
        }
        if (*sent == WindowSystem::PasteSent::target_gone) return fail(closed_window_text(target));
        // A key of the shortcut went down during the pause: wait for it again.
        if (*sent == WindowSystem::PasteSent::held_back) continue;

        // Only the target's reads count; once another program has taken the
        // clipboard over, the target reads from it and we cannot tell.
        bool read = false;
        bool unseen = false;
        const auto fetch_until = std::chrono::steady_clock::now() + timing.fetch;
        for (std::uint64_t seen = fetched; !read && !unseen; ++seen) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fetch_until -
                                                                                    std::chrono::steady_clock::now());
            const Clipboard::FetchSeen fetch = clipboard.wait_for_fetch(seen, std::max(left, std::chrono::milliseconds(0)));
            if (fetch.outcome == Clipboard::Fetch::unread) break;
            if (fetch.outcome == Clipboard::Fetch::taken) unseen = true;
            else read = windows.reader_is(fetch.reader, target);
        }
        if (unseen) {
            // The target reads from the new owner, out of our sight: the
            // next text must not replace this one before that read.
            const auto left = fetch_until - std::chrono::steady_clock::now();
            if (left > std::chrono::steady_clock::duration::zero())
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kTakenReadWait));
        }
        if (read || unseen) {
            if (read) app.clipboard_readers().insert(target);
            log_line("texto inserido via Ctrl+V (destino " + window_handle_text(target) + ")");
            return {};
        }
        // Unread. A press that came with the keys may have taken them (its
        // grab, or its modifiers on the way to the target): once it is let
        // go, the Ctrl+V goes again.
        const bool pressed = shortcuts.presses_reported() != presses ||
                             app.shell().run_on_main([&] { return !keys_free({}); });
        if (pressed) {
            if (++resends <= kPasteResends) continue;
            return fail("o Ctrl+V não chegou à janela alvo: o atalho de ditado foi pressionado ao mesmo tempo");
        }
        // A window where Ctrl+V is no paste reads nothing, and the text is
        // as inserted as it can be; one that has read our texts before
        // would have read this one.
        if (app.clipboard_readers().contains(target))
            return fail("a janela alvo não leu o texto da área de transferência depois do Ctrl+V");
        log_line("texto inserido via Ctrl+V (destino " + window_handle_text(target) + ")");
        return {};
    }
}

}  // namespace murenta
