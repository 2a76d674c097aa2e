// The desktop shell: the event loop, the labelled windows with their web
// views, commands from the pages, events to the pages and the main thread.
//
// Threads: everything here runs on the main thread (the one that called
// `run`) unless its comment says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "platform/event_sink.h"

namespace murenta {

// The options of one window, in logical pixels, as the configuration gives them.
struct WindowOptions {
    std::string label;
    std::string url;  // page path served from the embedded assets, e.g. "index.html"
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> x;
    std::optional<int> y;
    bool center = false;
    bool resizable = true;    // the border can be dragged to resize
    bool maximizable = true;  // also when not resizable: maximised by the title bar or on request
    bool focus = true;        // takes the keyboard focus when shown
    bool visible = true;      // shown when created
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    // The colour (0xRRGGBB) of an opaque window under its view, seen until
    // the page has drawn; none: the desktop theme's.
    std::optional<std::uint32_t> background_rgb;
};

// A rectangle in physical pixels.
struct PhysicalRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct PhysicalSize {
    int width = 0;
    int height = 0;
};

// A served asset: the bytes and their media type.
struct PageAsset {
    std::vector<unsigned char> bytes;
    std::string mime_type;
};

// Answers the app scheme's requests. Called on the main thread; may be called
// for several requests in a row, never concurrently.
using AssetResolver = std::function<std::optional<PageAsset>(std::string_view request_path)>;

// A program command from a page: the reply is compact JSON, or the user's
// sentence; nothing when the name is not a command (the shell then answers
// "Command {name} not found"). Called on the main thread, one command at a
// time; should return quickly.
using CommandDispatcher = std::function<std::optional<Result<std::string>>(
    std::string_view window_label, std::string_view command, const std::string& args_json)>;

// The one answer to a page command: compact JSON or the user's sentence. Any
// thread, once; the shell hands it to the page on the main thread. It also
// tells the work it answers whether an answer after the dispatcher has
// returned can reach the page at all, and whether the page still waits.
class CommandReply {
public:
    using Answer = std::function<void(Result<std::string>)>;
    using Waiting = std::function<bool()>;

    CommandReply() = default;
    // An answer that can always come later, to a page that always waits.
    template <typename F>
        requires std::is_invocable_v<F&, Result<std::string>> && (!std::is_same_v<std::decay_t<F>, CommandReply>)
    CommandReply(F answer) : answer_(std::move(answer)) {}
    // `answers_later`: false for a message without a call number, whose
    // answer must come before the dispatcher returns. `waiting`: any thread;
    // false once the page that asked has been left or reloaded.
    CommandReply(Answer answer, bool answers_later, Waiting waiting)
        : answer_(std::move(answer)), answers_later_(answers_later), waiting_(std::move(waiting)) {}

    void operator()(Result<std::string> result) const {
        if (answer_) answer_(std::move(result));
    }
    explicit operator bool() const { return static_cast<bool>(answer_); }
    bool answers_later() const { return answers_later_; }
    bool page_waiting() const { return !waiting_ || waiting_(); }

private:
    Answer answer_;
    bool answers_later_ = true;
    Waiting waiting_;
};

// A program command from a page, answered through `reply`: before the call
// returns, or later from any thread (work that would hold the main loop up).
// Returns false, without replying, when the name is not a command (the shell
// then answers "Command {name} not found"). Called on the main thread, one
// command at a time; returns quickly.
using DeferredCommandDispatcher = std::function<bool(std::string_view window_label, std::string_view command,
                                                     const std::string& args_json, CommandReply reply)>;

enum class WindowEventKind { close_requested, focused, unfocused, moved, resized };

// The window-event hook: return true to prevent the default handling (for a
// close request: keep the window).
using WindowEventHook = std::function<bool(std::string_view window_label, WindowEventKind kind)>;

namespace shell_detail {
template <typename T>
inline constexpr bool is_result = false;
template <typename T>
inline constexpr bool is_result<Result<T>> = true;
}  // namespace shell_detail

class ShellWindow {
public:
    virtual ~ShellWindow() = default;

    virtual const std::string& label() const = 0;
    virtual Result<void> show() = 0;  // without taking the focus when the options say so
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> focus() = 0;
    virtual bool is_visible() const = 0;
    virtual Result<void> set_outer_position(int x, int y) = 0;  // physical pixels
    virtual Result<PhysicalSize> outer_size() const = 0;        // physical pixels, frame included
    virtual Result<PhysicalRect> outer_rect() const = 0;        // physical pixels, frame included
    virtual std::optional<PhysicalRect> current_monitor() const = 0;
    // The native window id (an X11 XID here); 0 when it cannot be read.
    virtual std::uint64_t native_handle() const = 0;
};

class Shell : public EventSink {
public:
    // Called by `run` on the main thread, once, after every window exists.
    using SetupHook = std::function<Result<void>(Shell&)>;

    // The window with this label, or nullptr (never created, or closed).
    virtual ShellWindow* window(std::string_view label) = 0;

    // Any thread. Queues `task` to run on the main loop, after what is queued
    // already; never runs it inline and never blocks. Once `exit` has been
    // asked the loop runs nothing more: `task` is then destroyed unrun, on the
    // calling thread, before `post` returns.
    virtual void post(std::function<void()> task) = 0;

    // True on the thread that runs the event loop.
    virtual bool on_main_thread() const = 0;

    // Ends the event loop after what is queued already; `run` then returns
    // `code`. Any thread; a second call changes nothing.
    virtual void exit(int code) = 0;

    // The page origin that commands are accepted from ("murenta://localhost").
    virtual std::string_view origin() const = 0;

    // Runs `task` on the main thread and waits for its result on a one-shot
    // channel; runs it inline when already there. Any thread but one that
    // holds a lock that the task takes. Never waits for a loop that has ended
    // or is ending: the task is then not run, and a task that gives a Result
    // fails with `kMainLoopEnded` (any other throws std::future_error).
    template <typename Task>
    auto run_on_main(Task task) -> decltype(task()) {
        using Value = decltype(task());
        if (on_main_thread()) return task();
        auto channel = std::make_shared<std::promise<Value>>();
        auto answer = channel->get_future();
        // The closure holds the only promise: dropped unrun, it breaks the channel.
        post([channel = std::move(channel), task = std::move(task)]() mutable {
            if constexpr (std::is_void_v<Value>) {
                task();
                channel->set_value();
            } else {
                channel->set_value(task());
            }
        });
        if constexpr (shell_detail::is_result<Value>) {
            try {
                return answer.get();
            } catch (const std::future_error&) {
                return fail(std::string(kMainLoopEnded));
            }
        } else {
            return answer.get();
        }
    }

    // Why a handoff to the main thread did not run: the program is quitting.
    static constexpr std::string_view kMainLoopEnded = "o programa está encerrando";
};

}  // namespace murenta
