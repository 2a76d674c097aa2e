// A GLib source on the default main context that lives no longer than its
// owner: a timer or idle callback a test adds points at the test's own
// objects, and must be gone before they are, whether it fired or not.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <utility>

namespace murenta::testing {

class MainLoopSource {
public:
    // Calls `callback` on the main loop after `delay`, then every `delay`
    // while it returns true. Main thread.
    MainLoopSource(std::chrono::milliseconds delay, std::function<bool()> callback)
        : source_(g_timeout_source_new(static_cast<guint>(delay.count()))), callback_(std::move(callback)) {
        attach();
    }
    // The same, whenever the main loop is idle.
    explicit MainLoopSource(std::function<bool()> callback)
        : source_(g_idle_source_new()), callback_(std::move(callback)) {
        attach();
    }
    ~MainLoopSource() {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    MainLoopSource(const MainLoopSource&) = delete;
    MainLoopSource& operator=(const MainLoopSource&) = delete;

private:
    void attach() {
        g_source_set_callback(
            source_,
            [](gpointer self) -> gboolean {
                return static_cast<MainLoopSource*>(self)->callback_() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source_, nullptr);
    }

    GSource* source_;
    std::function<bool()> callback_;
};

}  // namespace murenta::testing
