#include "injector/injector.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace murenta {
namespace {

constexpr const char* kOwnWindow = "janela alvo pertence ao próprio Murenta";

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
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!shortcuts.wait_until_keys_free(timing.shortcut_held))
            return fail("o atalho de ditado continuou pressionado e o texto não foi colado");
        auto placed = app.shell().run_on_main([&] { return clipboard.set_text(text); });
        if (!placed) return placed;

        const std::uint32_t saved_timeout = windows.foreground_lock_timeout();
        windows.set_foreground_lock_timeout(0);
        const bool attached = windows.attach_input_to(target);
        auto raised = windows.activate(target);
        if (attached) windows.detach_input_from(target);
        windows.set_foreground_lock_timeout(saved_timeout);
        if (!raised) log_line("aviso: SetForegroundWindow falhou para " + window_handle_text(target));

        std::this_thread::sleep_for(timing.settle);
        const std::uint64_t presses = shortcuts.presses_reported();
        const std::uint64_t fetched = clipboard.fetches();
        if (auto pasted = windows.send_paste(); !pasted) return pasted;
        // Done when the target has read the text. A target that reads nothing
        // on Ctrl+V is no failure; a press in between is: its grab took the keys.
        if (clipboard.wait_for_fetch(fetched, timing.fetch) || shortcuts.presses_reported() == presses) {
            log_line("texto inserido via Ctrl+V (destino " + window_handle_text(target) + ")");
            return {};
        }
    }
    return fail("o Ctrl+V não chegou à janela alvo: o atalho de ditado foi pressionado ao mesmo tempo");
}

}  // namespace murenta
