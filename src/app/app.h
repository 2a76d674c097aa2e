// The application handle: what every part of the program reaches the running
// application through — the shell and its windows, events, the main thread,
// the shared state, the data directory and the platform's services.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/shared_state.h"
#include "core/ordered_turns.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "core/worker_pool.h"
#include "platform/audio_device.h"
#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/http_client.h"
#include "platform/key_protector.h"
#include "platform/opener.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/window_system.h"

namespace murenta {

// The platform back ends the program runs on; fakes in tests.
struct PlatformServices {
    std::shared_ptr<AudioDevices> audio_devices;
    std::unique_ptr<KeyProtector> key_protector;
    std::unique_ptr<TrayHost> tray_host;
    // The desktop services; left empty, each is one that fails politely.
    std::unique_ptr<GlobalShortcuts> global_shortcuts;
    std::unique_ptr<Clipboard> clipboard;
    std::unique_ptr<WindowSystem> window_system;
    // Cloud transcription; left empty, every request fails.
    std::shared_ptr<HttpClient> http_client;
    // The overlay's hide timers; left empty, detached threads.
    std::unique_ptr<Scheduler> scheduler;
    // Opening files and folders; left empty, nothing is opened.
    std::unique_ptr<Opener> opener;
};

using DataDirResolver = std::function<Result<std::filesystem::path>()>;

class App {
public:
    App(Shell& shell, PlatformServices services, DataDirResolver data_dir);

    Shell& shell() { return shell_; }
    EventSink& events() { return shell_; }
    SharedState& state() { return state_; }
    KeyProtector& key_protector() { return *services_.key_protector; }
    TrayHost& tray_host() { return *services_.tray_host; }
    Opener& opener() { return *services_.opener; }
    const std::shared_ptr<AudioDevices>& audio_devices() const { return services_.audio_devices; }
    GlobalShortcuts& global_shortcuts() { return *global_shortcuts_; }
    Clipboard& clipboard() { return *services_.clipboard; }
    WindowSystem& window_system() { return *services_.window_system; }
    const std::shared_ptr<HttpClient>& http_client() const { return services_.http_client; }
    Scheduler& scheduler() { return *services_.scheduler; }
    // The threads of blocking work; any thread may submit.
    WorkerPool& workers() { return workers_; }
    // The pages' commands on the history database, one at a time and in the
    // order asked, off the main thread (a search or an export can hold the
    // database for a second); any thread may post.
    SerialLane& database_commands() { return database_commands_; }
    // The model loads and the commands that wait for the recognition engine
    // (a local recognition holds it for seconds), in the order asked; any
    // thread may post.
    SerialLane& engine_commands() { return engine_commands_; }
    // History exports, one at a time; any thread may post.
    SerialLane& exports() { return exports_; }
    // The device list, off the main thread: the first one starts the sound
    // system's probe, a fifth of a second at every start (and as long as a
    // sound server that does not answer makes it). Any thread may post.
    SerialLane& audio_device_commands() { return audio_device_commands_; }

    // Bumped at every overlay show, so a hide timer can tell whether the
    // overlay it was set for is still the one shown.
    // Held while an overlay change emits its event and posts its window work,
    // so events and window changes keep one order.
    std::atomic<std::uint64_t>& overlay_generation() { return overlay_generation_; }
    std::mutex& overlay_lock() { return overlay_lock_; }
    // The state the overlay was last set to, "idle" once hidden; read and
    // written under overlay_lock.
    std::string& overlay_state() { return overlay_state_; }
    // One paste at a time: two pipelines would interleave their clipboard
    // writes and keystrokes.
    std::mutex& injection_lock() { return injection_lock_; }
    // The windows that have read a pasted text of ours: a Ctrl+V there that
    // goes unread did not paste. Only under injection_lock.
    std::set<WindowHandle>& clipboard_readers() { return clipboard_readers_; }
    // A dictation takes its turn in its target window's line when it stops,
    // and pastes and saves its text in that turn: the texts for one window
    // come in the order dictated. Any thread.
    OrderedTurns& paste_turns() { return paste_turns_; }

    // The per-user data directory; resolves only and creates nothing.
    // Fails with "unknown path" when the user has no home.
    Result<std::filesystem::path> data_dir() const { return data_dir_(); }

    // Any thread: ends the event loop, and so the process, with `code`.
    void exit(int code) { shell_.exit(code); }

    // Starts a dictation, or stops what the Recorder records. Main thread.
    // The program fills it with the dictation control's toggle; tests may put
    // their own. Does nothing until then.
    std::function<void()> toggle_recording_now = [] {};

    // Main thread; returns at once. Downloads a catalogue model on a thread
    // of its own, which reports through "model-download-progress" and
    // "model-download-error". Start-up fills it; does nothing until then.
    std::function<void(std::string model_id)> start_model_download = [](std::string) {};

    // Main thread only. What the pages tell the user while no global shortcut
    // is registered (the saved one was refused at start-up, or an old one
    // could not come back after a refused change); empty while one is.
    std::optional<std::string>& shortcut_warning() { return shortcut_warning_; }

private:
    Shell& shell_;
    DataDirResolver data_dir_;
    SharedState state_;
    // After the shared state: the services' own threads reach it, so they
    // stop first.
    PlatformServices services_;
    std::atomic<std::uint64_t> overlay_generation_{0};
    std::mutex overlay_lock_;
    std::string overlay_state_ = "idle";
    std::optional<std::string> shortcut_warning_;
    std::mutex injection_lock_;
    std::set<WindowHandle> clipboard_readers_;
    OrderedTurns paste_turns_;
    // After everything its tasks reach, so it stops (finishing what is
    // queued) before any of it goes. The program itself never waits for it:
    // its process ends with the loop, abandoning what still runs.
    WorkerPool workers_;
    // Their queued tasks are the pool's: the pool still runs them.
    SerialLane database_commands_{workers_};
    SerialLane engine_commands_{workers_};
    SerialLane exports_{workers_};
    SerialLane audio_device_commands_{workers_};
    // Last, so first to go: a push-to-talk release from its key watcher hands
    // a dictation to the pool, which must still be there. Taken out of the
    // services at construction.
    std::unique_ptr<GlobalShortcuts> global_shortcuts_;
};

}  // namespace murenta
