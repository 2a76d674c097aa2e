/*
 * Window operations go through record(), which notes the call and then either fails or applies the
 * effect, so a failed call leaves the window's state as it was. The shell queues posted tasks
 * until run_posted() drains them, and keeps events and an exit code. Its lock guards those three,
 * not the window map or the windows.
 */
#include "platform/fake/fake_shell.h"

namespace murenta {

Result<void> FakeShellWindow::show() { return record("show", [&] { visible_ = true; }); }
Result<void> FakeShellWindow::hide() { return record("hide", [&] { visible_ = false; }); }
Result<void> FakeShellWindow::unminimize() { return record("unminimize", [&] { minimized = false; }); }
Result<void> FakeShellWindow::focus() { return record("focus", [&] { focused = true; }); }
Result<void> FakeShellWindow::set_outer_position(int x, int y) {
    return record("move", [&] {
        rect.x = x;
        rect.y = y;
    });
}

Result<PhysicalSize> FakeShellWindow::outer_size() const {
    if (failure) return fail(*failure);
    return PhysicalSize{rect.width, rect.height};
}

Result<PhysicalRect> FakeShellWindow::outer_rect() const {
    if (failure) return fail(*failure);
    return rect;
}

// The constructing thread counts as the main thread from here on.
FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()) {}

FakeShellWindow& FakeShell::add_window(std::string label, bool visible) {
    auto window = std::make_unique<FakeShellWindow>(label, visible);
    auto& ref = *window;
    // The window lives on the heap, so the returned reference survives later additions; adding the
    // same label again destroys the old window and leaves references to it dangling.
    windows_[label] = std::move(window);
    return ref;
}

ShellWindow* FakeShell::window(std::string_view label) {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void FakeShell::post(std::function<void()> task) {
    {
        std::lock_guard guard(lock_);
        if (!exit_code_) {
            posted_.push_back(std::move(task));
            return;
        }
    }
    // Cleared outside the lock, because destroying what the task captured may run code that calls
    // the shell.
    task = nullptr;  // as a real loop after `exit`: never run
}

void FakeShell::exit(int code) {
    std::lock_guard guard(lock_);
    // The first code wins: exit(1) followed by exit(0) leaves 1.
    if (!exit_code_) exit_code_ = code;
}

void FakeShell::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard guard(lock_);
        events_.emplace_back(std::string(event), payload_json);
    }
    if (on_emit) on_emit(event, payload_json);
}

void FakeShell::run_posted() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(lock_);
            if (posted_.empty()) return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        // Run unlocked, because the task may call post(), which takes the same lock. Tasks queued
        // before exit() still run; a task that always posts itself again keeps this loop going
        // until exit() is called.
        task();
    }
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard guard(lock_);
    return exit_code_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

}  // namespace murenta
