// Bodies that wait for the desktop services of the dictation control.
#include <thread>

#include "commands/blocking.h"
#include "commands/command_bodies.h"

namespace murenta {

void submit_blocking(App&, std::function<void()> job) { std::thread(std::move(job)).detach(); }

namespace commands {

Reply set_shortcut(const Call&, ShortcutSetting shortcut) {
    if (!shortcut.ctrl && !shortcut.alt && !shortcut.shift && !shortcut.win) {
        return fail("o atalho precisa de pelo menos um modificador (Ctrl/Alt/Shift/Win)");
    }
    if (shortcut.key.empty()) return fail("tecla inválida");
    return fail("indisponível");
}
Reply copy_to_clipboard(const Call&, std::string) { return fail("indisponível"); }
Reply download_model(const Call&, std::string) { return json_null(); }

}  // namespace commands
}  // namespace murenta
