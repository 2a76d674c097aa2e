// Fakes of the desktop seams (global shortcuts, clipboard, window system) for
// tests: they keep what was asked and answer what the test sets.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/window_system.h"

namespace murenta {

// The key codes of the fakes' keyboard: the shortcut's modifiers and main
// key, and the Control that a paste types (the same key as the user's left
// Control, as on a real keyboard).
inline constexpr std::uint32_t kFakeControlKey = 37;
inline constexpr std::uint32_t kFakeAltKey = 64;
inline constexpr std::uint32_t kFakeSpaceKey = 65;

class FakeGlobalShortcuts final : public GlobalShortcuts {
public:
    Result<void> register_hotkey(const Hotkey& hotkey, ShortcutHandler handler) override;
    void unregister_hotkey(const Hotkey& hotkey) override;
    void unregister_all() override;

    // Every registration fails with this text while it is set.
    std::optional<std::string> refuse_with;

    // Calls the handler of `hotkey` as the service would (on this thread).
    // False when the combination is not registered.
    bool fire(const Hotkey& hotkey, ShortcutState state);
    std::vector<Hotkey> registered() const;

    // The shortcut held, modifiers and main key (a press counted), and let
    // go again: while its main key is held, the keyboard is the program's.
    void hold_keys();
    // Only the shortcut's modifiers held, no press yet.
    void hold_modifiers();
    void let_go_keys();
    bool keys_held() const;
    bool wait_until_keys_free(std::chrono::milliseconds timeout) override;
    std::uint64_t presses_reported() const override;
    bool shortcut_keys_down(std::span<const std::uint32_t> typed) override;

private:
    mutable std::mutex lock_;
    std::condition_variable keys_changed_;
    std::vector<std::pair<Hotkey, ShortcutHandler>> hotkeys_;
    bool held_ = false;
    std::vector<std::uint32_t> down_;
    std::uint64_t presses_ = 0;
};

class FakeClipboard final : public Clipboard {
public:
    Result<void> set_text(std::string_view utf8_text) override;
    std::uint64_t fetches() const override;
    FetchSeen wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds timeout) override;

    std::optional<std::string> text() const;
    void preset(std::string text);
    std::optional<std::string> failure;  // set_text fails with it when set

    // Another application reads the clipboard now, through `reader` (nothing
    // when empty).
    void fetch(WindowHandle reader = 0);
    // Another program takes the clipboard over and serves the same text, as
    // a clipboard manager does; the reads that follow are not seen.
    void take_over();
    // Every text that was read, in order.
    std::vector<std::string> fetched() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::optional<std::string> text_;
    std::uint64_t offer_ = 0;
    std::vector<WindowHandle> readers_;  // of the last set_text's fetches
    bool taken_ = false;
    std::vector<std::string> fetched_;
};

class FakeWindowSystem final : public WindowSystem {
public:
    WindowHandle foreground_window() override;
    WindowHandle top_level_of(WindowHandle window) override;
    Result<void> activate(WindowHandle window) override;
    Result<PasteSent> send_paste(WindowHandle target, const KeysFree& keys_free) override;
    bool reader_is(WindowHandle reader, WindowHandle target) override;

    // What the code under test did, in order ("activate 0x2a", "paste",
    // "paste held back" when `keys_free` stopped a key).
    std::vector<std::string> calls() const;

    WindowHandle foreground = 0;
    std::map<WindowHandle, WindowHandle> parents;  // child -> top level
    std::optional<std::string> activate_failure;
    // Windows that no longer exist: they cannot be activated, have no top
    // level, and a paste for one sends nothing ("paste for a gone window").
    std::set<WindowHandle> gone;
    std::optional<std::string> paste_failure;
    // The focused window reads this clipboard at every Ctrl+V that reaches
    // it, through itself or through `read_through` when set (a hidden window
    // of its own, or a window of another program).
    FakeClipboard* target_reads = nullptr;
    std::optional<WindowHandle> read_through;
    // Another client holds the keyboard: no Ctrl+V goes ("paste refused:
    // keyboard taken"). A focus outside the target refuses it as well
    // ("paste refused: focus elsewhere").
    bool keyboard_grabbed = false;
    // While these hold the keys, a Ctrl+V reaches no window ("paste taken").
    FakeGlobalShortcuts* keyboard_holder = nullptr;
    // Runs just before each key of a Ctrl+V is checked, so a test can press
    // keys at that very moment.
    enum class Key { control, v };
    std::function<void(Key)> on_key;
    // Runs as each Ctrl+V is typed, after its checks, before it is delivered.
    std::function<void()> on_paste;

private:
    void note(std::string call);
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace murenta
