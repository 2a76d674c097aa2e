// The shell on GTK 3 and WebKitGTK 4.1.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "platform/shell.h"

namespace murenta {

// Opens an address with the desktop's default handler; main thread.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

struct GtkShellConfig {
    std::vector<WindowOptions> windows;  // created in this order
    std::span<const unsigned char> default_icon_rgba;  // square, straight alpha, rows top down
    int default_icon_size = 16;
    AssetResolver assets;
    CommandDispatcher commands;
    // When set, used instead of `commands`.
    DeferredCommandDispatcher deferred_commands;
    WindowEventHook window_events;
    UrlOpener open_url;  // empty: g_app_info_launch_default_for_uri
    // A window shown at start shows its view once its page has drawn, and the
    // later windows load their pages once the first page has drawn: this
    // long at most, for a page that draws late or never.
    std::chrono::milliseconds first_draw_wait{3000};
};

class GtkShell final : public Shell {
public:
    // Initialises GTK and registers the app scheme; fails when no display can
    // be opened. Main thread; at most one per process.
    static Result<std::unique_ptr<GtkShell>> create(GtkShellConfig config);
    ~GtkShell() override;

    // Creates the windows, runs `setup` once, then runs the event loop until
    // `exit`, or until SIGTERM or SIGINT, which end it as `exit(0)` does.
    // Fails with the fatal start-up sentence when a window cannot be
    // created or `setup` fails, with the windows already closed and no more
    // posts taken; otherwise returns the exit code.
    Result<int> run(const SetupHook& setup);

    ShellWindow* window(std::string_view label) override;
    void post(std::function<void()> task) override;
    bool on_main_thread() const override;
    void exit(int code) override;
    std::string_view origin() const override;
    void emit(std::string_view event, std::string payload_json) override;

    struct Impl;

private:
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace murenta
