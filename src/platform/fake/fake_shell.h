// A shell without a desktop, for tests: windows are records, posted tasks run
// when the test says, and events are kept.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell.h"

namespace murenta {

class FakeShellWindow final : public ShellWindow {
public:
    explicit FakeShellWindow(std::string label, bool visible = false) : label_(std::move(label)), visible_(visible) {}

    const std::string& label() const override { return label_; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> focus() override;
    bool is_visible() const override { return visible_; }
    Result<void> set_outer_position(int x, int y) override;
    Result<PhysicalSize> outer_size() const override;
    Result<PhysicalRect> outer_rect() const override;
    std::optional<PhysicalRect> current_monitor() const override { return monitor; }
    std::uint64_t native_handle() const override { return handle; }

    // What the code under test did, in order ("show", "hide", "focus", ...).
    std::vector<std::string> calls;
    bool minimized = false;
    bool focused = false;
    PhysicalRect rect{0, 0, 320, 150};
    std::optional<PhysicalRect> monitor = PhysicalRect{0, 0, 1920, 1080};
    std::uint64_t handle = 0;
    std::optional<std::string> failure;  // every operation fails with it when set

private:
    template <typename Effect>
    Result<void> record(const char* name, Effect effect) {
        calls.push_back(name);
        if (failure) return fail(*failure);
        effect();
        return {};
    }

    std::string label_;
    bool visible_;
};

class FakeShell final : public Shell {
public:
    FakeShell();

    FakeShellWindow& add_window(std::string label, bool visible = false);

    ShellWindow* window(std::string_view label) override;
    void post(std::function<void()> task) override;
    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    void exit(int code) override;
    std::string_view origin() const override { return "murenta://localhost"; }
    void emit(std::string_view event, std::string payload_json) override;

    // Runs the posted tasks (and those they post) on the calling thread.
    void run_posted();

    std::optional<int> exit_code() const;
    std::vector<std::pair<std::string, std::string>> events() const;

    // Called on the emitting thread after each event is kept, with no lock of
    // the shell held; set it before anything emits.
    std::function<void(std::string_view event, const std::string& payload_json)> on_emit;

private:
    std::thread::id main_thread_;
    std::map<std::string, std::unique_ptr<FakeShellWindow>, std::less<>> windows_;
    mutable std::mutex lock_;
    std::deque<std::function<void()>> posted_;
    std::optional<int> exit_code_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace murenta
