// The application handle: what every part of the program reaches the running
// application through — the shell and its windows, events, the main thread,
// the shared state, the data directory and the platform's services.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/shared_state.h"
#include "core/result.h"
#include "platform/audio_device.h"
#include "platform/key_protector.h"
#include "platform/opener.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace murenta {

// The platform back ends the program runs on; fakes in tests.
struct PlatformServices {
    std::shared_ptr<AudioDevices> audio_devices;
    std::unique_ptr<KeyProtector> key_protector;
    std::unique_ptr<TrayHost> tray_host;
    std::unique_ptr<Opener> opener = nullptr;  // none: a NullOpener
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

    // The per-user data directory; resolves only and creates nothing.
    // Fails with "unknown path" when the user has no home.
    Result<std::filesystem::path> data_dir() const { return data_dir_(); }

    // Any thread: ends the event loop, and so the process, with `code`.
    void exit(int code) { shell_.exit(code); }

    // Starts a dictation, or stops what the Recorder records. Main thread.
    // Supplied by the dictation control; does nothing until then.
    std::function<void()> toggle_recording_now = [] {};

private:
    Shell& shell_;
    PlatformServices services_;
    DataDirResolver data_dir_;
    SharedState state_;
};

}  // namespace murenta
