/*
 * Puts the program's icon in the tray and turns its events into calls on the application's
 * actions. build_tray fills a TraySpec whose two callbacks hold the actions and hands it to the
 * host; when an event comes, a callback passes it on to one of the free handlers. Those take the
 * actions as an argument, so they also work without a host.
 */
#include "app/tray.h"

#include <memory>
#include <string>
#include <utility>

#include "core/log.h"

namespace murenta {

std::vector<TrayMenuEntry> tray_menu_entries() {
    return {
        {"show", "Abrir Murenta"},
        {"toggle_rec", "\xF0\x9F\x8E\x99\xEF\xB8\x8F Iniciar grava\xC3\xA7\xC3\xA3o"},  // U+1F399 U+FE0F
        {"quit", "\xE2\x8F\xBB Sair"},                                                    // U+23FB
    };
}

Result<void> build_tray(TrayHost& host, std::span<const unsigned char> icon_png, TrayActions actions) {
    TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = std::string(kTrayTooltip);
    // The bytes are copied, so the caller's span need only last for this call.
    spec.icon_png.assign(icon_png.begin(), icon_png.end());
    spec.menu = tray_menu_entries();
    spec.menu_on_left_click = false;
    // Both handlers share one copy of the actions for the life of the icon.
    auto shared = std::make_shared<const TrayActions>(std::move(actions));
    spec.on_menu_event = [shared](const TrayMenuEvent& event) { on_tray_menu_event(*shared, event); };
    spec.on_icon_event = [shared](const TrayIconEvent& event) { on_tray_icon_event(*shared, event); };
    if (auto built = host.build(std::move(spec)); !built) return fail(built.error());
    log_line("tray criado");
    return {};
}

void on_tray_menu_event(const TrayActions& actions, const TrayMenuEvent& event) {
    if (event.id == "toggle_rec") {
        // Calling an empty std::function throws, so an action that was not supplied is skipped.
        if (actions.toggle_recording_now) actions.toggle_recording_now();
    } else if (event.id == "show") {
        if (actions.show_main_window) actions.show_main_window();
    } else if (event.id == "quit") {
        if (actions.exit_program) actions.exit_program(0);
    }
}

void on_tray_icon_event(const TrayActions& actions, const TrayIconEvent& event) {
    if (event.kind == TrayIconEventKind::click && event.button == TrayMouseButton::left &&
        event.state == TrayButtonState::up && actions.show_main_window) {
        actions.show_main_window();
    }
}

}  // namespace murenta
