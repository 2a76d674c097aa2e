// Fakes of the desktop seams (global shortcuts, clipboard, window system) for
// tests: they keep what was asked and answer what the test sets.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/window_system.h"

namespace murenta {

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

private:
    mutable std::mutex lock_;
    std::vector<std::pair<Hotkey, ShortcutHandler>> hotkeys_;
};

class FakeClipboard final : public Clipboard {
public:
    Result<void> set_text(std::string_view utf8_text) override;

    std::optional<std::string> text() const;
    void preset(std::string text);
    std::optional<std::string> failure;  // set_text fails with it when set

private:
    mutable std::mutex lock_;
    std::optional<std::string> text_;
};

class FakeWindowSystem final : public WindowSystem {
public:
    WindowHandle foreground_window() override;
    WindowHandle top_level_of(WindowHandle window) override;
    Result<void> activate(WindowHandle window) override;
    Result<void> send_paste() override;

    // What the code under test did, in order ("activate 0x2a", "paste").
    std::vector<std::string> calls() const;

    WindowHandle foreground = 0;
    std::map<WindowHandle, WindowHandle> parents;  // child -> top level
    std::optional<std::string> activate_failure;
    std::optional<std::string> paste_failure;

private:
    void note(std::string call);
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace murenta
