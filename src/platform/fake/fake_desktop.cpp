/*
 * Simulates the desktop in memory: hotkeys and held keys, a clipboard that records who read it,
 * and windows whose calls are logged. send_paste ties them together: it asks keys_free before each
 * key, checks focus and keyboard, then lets target_reads fetch the text, which wakes a thread in
 * wait_for_fetch. Each class guards its private state with its own lock_ and runs handlers and
 * hooks with that lock released, so they may call back in.
 */
#include "platform/fake/fake_desktop.h"

#include <algorithm>
#include <cstdio>

namespace murenta {

Result<void> FakeGlobalShortcuts::register_hotkey(const Hotkey& hotkey, ShortcutHandler handler) {
    std::lock_guard guard(lock_);
    if (refuse_with) return fail(*refuse_with);
    // Registering a known hotkey again swaps its handler, which keeps one entry per hotkey.
    for (auto& [known, known_handler] : hotkeys_) {
        if (known == hotkey) {
            known_handler = std::move(handler);
            return {};
        }
    }
    hotkeys_.emplace_back(hotkey, std::move(handler));
    return {};
}

void FakeGlobalShortcuts::unregister_hotkey(const Hotkey& hotkey) {
    std::lock_guard guard(lock_);
    std::erase_if(hotkeys_, [&](const auto& entry) { return entry.first == hotkey; });
}

void FakeGlobalShortcuts::unregister_all() {
    std::lock_guard guard(lock_);
    hotkeys_.clear();
}

bool FakeGlobalShortcuts::fire(const Hotkey& hotkey, ShortcutState state) {
    // The handler is copied out and called without the lock, so it can register or unregister
    // hotkeys itself without deadlocking.
    ShortcutHandler handler;
    {
        std::lock_guard guard(lock_);
        for (const auto& [known, known_handler] : hotkeys_)
            if (known == hotkey) handler = known_handler;
    }
    if (!handler) return false;
    handler(state);
    return true;
}

std::vector<Hotkey> FakeGlobalShortcuts::registered() const {
    std::lock_guard guard(lock_);
    std::vector<Hotkey> out;
    for (const auto& entry : hotkeys_) out.push_back(entry.first);
    return out;
}

void FakeGlobalShortcuts::hold_keys() {
    std::lock_guard guard(lock_);
    held_ = true;
    down_ = {kFakeControlKey, kFakeAltKey, kFakeSpaceKey};
    ++presses_;
}

// Leaves held_ and presses_ as they are: on its own it makes shortcut_keys_down true without
// holding up wait_until_keys_free, which looks at held_ alone.
void FakeGlobalShortcuts::hold_modifiers() {
    std::lock_guard guard(lock_);
    down_ = {kFakeControlKey, kFakeAltKey};
}

void FakeGlobalShortcuts::let_go_keys() {
    {
        std::lock_guard guard(lock_);
        held_ = false;
        down_.clear();
    }
    keys_changed_.notify_all();
}

bool FakeGlobalShortcuts::keys_held() const {
    std::lock_guard guard(lock_);
    return held_;
}

bool FakeGlobalShortcuts::wait_until_keys_free(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return keys_changed_.wait_for(guard, timeout, [this] { return !held_; });
}

std::uint64_t FakeGlobalShortcuts::presses_reported() const {
    std::lock_guard guard(lock_);
    return presses_;
}

// Keys in `typed` are the paste's own and do not count. With Control and Alt down and Control
// typed, Alt still gives true; with both typed the result is false.
bool FakeGlobalShortcuts::shortcut_keys_down(std::span<const std::uint32_t> typed) {
    std::lock_guard guard(lock_);
    return std::any_of(down_.begin(), down_.end(),
                       [&](std::uint32_t key) { return std::find(typed.begin(), typed.end(), key) == typed.end(); });
}

Result<void> FakeClipboard::set_text(std::string_view utf8_text) {
    {
        std::lock_guard guard(lock_);
        if (failure) return fail(*failure);
        text_ = std::string(utf8_text);
        // A new offer number ends waits on the previous text, and clearing the readers restarts
        // fetches() at 0. A scripted failure returns before this, leaving the old text and its
        // count.
        ++offer_;
        readers_.clear();
        taken_ = false;
    }
    changed_.notify_all();
    return {};
}

std::uint64_t FakeClipboard::fetches() const {
    std::lock_guard guard(lock_);
    return readers_.size();
}

Clipboard::FetchSeen FakeClipboard::wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    const std::uint64_t offer = offer_;
    changed_.wait_for(guard, timeout, [&] { return offer_ != offer || taken_ || readers_.size() > seen; });
    // Tested first, because readers_ now belongs to a newer text.
    if (offer_ != offer) return {Fetch::taken};
    // A fetch counts even if a takeover followed it. With `seen` 0 and one read by window 0x5, the
    // size 1 exceeds 0 and readers_[0] gives 0x5.
    if (readers_.size() > seen) return {Fetch::fetched, readers_[seen]};
    return {taken_ ? Fetch::taken : Fetch::unread};
}

void FakeClipboard::fetch(WindowHandle reader) {
    {
        std::lock_guard guard(lock_);
        if (!text_) return;
        fetched_.push_back(*text_);
        // After a takeover the read still shows in fetched(), but not in fetches(), as it went to
        // the other program.
        if (!taken_) readers_.push_back(reader);
    }
    changed_.notify_all();
}

void FakeClipboard::take_over() {
    {
        std::lock_guard guard(lock_);
        taken_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> FakeClipboard::fetched() const {
    std::lock_guard guard(lock_);
    return fetched_;
}

std::optional<std::string> FakeClipboard::text() const {
    std::lock_guard guard(lock_);
    return text_;
}

void FakeClipboard::preset(std::string text) {
    std::lock_guard guard(lock_);
    // Makes no new offer: the reader count stays and no waiter is woken.
    text_ = std::move(text);
}

namespace {
std::string hex(WindowHandle window) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(window));
    return buffer;
}
}  // namespace

WindowHandle FakeWindowSystem::foreground_window() {
    // note() locks lock_ itself, so it has to run before the guard.
    note("foreground");
    std::lock_guard guard(lock_);
    return foreground;
}

WindowHandle FakeWindowSystem::top_level_of(WindowHandle window) {
    std::lock_guard guard(lock_);
    if (gone.contains(window)) return 0;
    const auto it = parents.find(window);
    // One lookup, not a climb: `parents` must map a child straight to its top-level window. An
    // unlisted window is its own.
    return it == parents.end() ? window : it->second;
}

Result<void> FakeWindowSystem::activate(WindowHandle window) {
    // Logged before the checks, so failed attempts show in calls() too.
    note("activate " + hex(window));
    std::lock_guard guard(lock_);
    if (gone.contains(window)) return fail("a janela " + hex(window) + " não existe mais");
    if (activate_failure) return fail(*activate_failure);
    foreground = window;
    return {};
}

Result<WindowSystem::PasteSent> FakeWindowSystem::send_paste(WindowHandle target, const KeysFree& keys_free) {
    if (top_level_of(target) == 0) {
        note("paste for a gone window");
        return PasteSent::target_gone;
    }
    note("paste");
    WindowHandle focused = 0;
    {
        std::lock_guard guard(lock_);
        if (paste_failure) return fail(*paste_failure);
        // Focus is read once per call; a change of foreground made by on_key counts from the next
        // paste.
        focused = foreground;
    }
    const std::uint32_t holding_control[] = {kFakeControlKey};
    for (const Key key : {Key::control, Key::v}) {
        if (on_key) on_key(key);
        // By the time V goes out, the paste itself holds Control, so that key is passed along to
        // be told apart from the user's.
        if (!keys_free(key == Key::v ? std::span<const std::uint32_t>(holding_control)
                                     : std::span<const std::uint32_t>())) {
            note("paste held back");
            return PasteSent::held_back;
        }
        if (key != Key::control) continue;
        // Comparing top-level windows accepts focus in a child: if 0x11 has parent 0x10, focus
        // 0x11 matches target 0x10.
        if (focused == 0 || top_level_of(focused) != top_level_of(target)) {
            note("paste refused: focus elsewhere");
            return PasteSent::focus_elsewhere;
        }
        if (keyboard_grabbed) {
            note("paste refused: keyboard taken");
            return PasteSent::keyboard_taken;
        }
    }
    if (on_paste) on_paste();
    // Checked after on_paste, which may press the shortcut. Both keys went out, hence `whole`, but
    // the target reads nothing.
    if (keyboard_holder && keyboard_holder->keys_held()) {
        note("paste taken");
        return PasteSent::whole;
    }
    // read_through, when set, stands in as the reader in place of the focused window.
    if (target_reads) target_reads->fetch(read_through.value_or(focused));
    return PasteSent::whole;
}

bool FakeWindowSystem::reader_is(WindowHandle reader, WindowHandle target) {
    // Without the second test, two gone windows would both resolve to 0 and match.
    return reader != 0 && top_level_of(reader) != 0 && top_level_of(reader) == top_level_of(target);
}

std::vector<std::string> FakeWindowSystem::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void FakeWindowSystem::note(std::string call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
}

}  // namespace murenta
