// The program's start: the entry, the assembly of the shell, the setup hook
// that registers the shared state, and close-to-tray.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/result.h"
#include "platform/shell.h"

namespace murenta {

// The executable's entry: runs the program, which ends the process.
[[noreturn]] void app_main();

// Assembles the shell and runs it until the tray's quit, then ends the
// process with the loop's exit code at once, whatever still runs: a
// dictation in progress is abandoned. Fatal start-up failures print their
// message, show it in a dialog that waits for the user (where a display can
// be opened) and end the process.
[[noreturn]] void run();

// The start-up step under way, so that its failure can tell the user what
// could not be done, and on which file.
struct StartupStep {
    std::string action;  // in the notice's words, after "Não foi possível "
    std::optional<std::filesystem::path> file;
};

// The setup hook: registers Recorder, SttEngine, InjectionTarget, Settings and
// Db in this order, builds the tray and registers the saved global shortcut.
// Main thread, once, before any command. `step` follows the steps that can fail.
Result<void> setup_app(App& app, StartupStep& step);
Result<void> setup_app(App& app);

// The window-event hook: a close request of "main" hides it instead (the
// program goes on in the tray). Returns true when the default is prevented.
bool on_main_window_event(App& app, std::string_view window_label, WindowEventKind kind);

// Shows, restores and focuses "main"; each step whatever the last gave.
void show_main_window(App& app);

}  // namespace murenta
