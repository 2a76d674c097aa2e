// The settings and application commands: readers, and setters in the order
// validate, change under the lock, save under the lock.
#include <algorithm>
#include <array>
#include <cmath>

#include "commands/command_bodies.h"
#include "commands/events.h"
#include "commands/settings_save.h"
#include "core/json_text.h"
#include "core/log.h"
#include "commands/dispatcher.h"
#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "shortcuts/shortcuts.h"

namespace murenta {

// The lock is taken in here, so a caller must have let go of its own access first.
Result<std::string> save_settings_reply(const Call& call, Guarded<Settings>& settings) {
    auto dir = call.app.data_dir();
    if (!dir) return fail(dir.error());
    // Held across the file write, so no setter can change the record halfway through and two saves
    // cannot overlap.
    auto access = settings.lock();
    if (auto saved = save_settings(*dir, *access, call.app.key_protector()); !saved) return fail(saved.error());
    return json_null();
}

namespace commands {
namespace {

// Values are matched exactly, case included: "pt" is accepted, "PT" and "pt-BR" are refused. The
// same holds for the two tables below.
constexpr std::array<std::string_view, 10> languages{"auto", "pt", "en", "es", "fr", "de", "it", "ja", "ko", "zh"};
constexpr std::array<std::string_view, 3> themes{"dark", "light", "system"};
constexpr std::array<std::string_view, 2> record_modes{"ptt", "toggle"};

// N is deduced, so the tables of different lengths share one search.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& accepted, std::string_view value) {
    return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

// Steps 2 to 4 of every setter: store the field, then save.
template <typename Value>
Reply store_and_save(const Call& call, Value Settings::*field, Value value) {
    // Value is deduced from both the member pointer and the argument, so a setter whose argument
    // type differs from the field's does not compile.
    auto settings = call.state<Settings>("settings");
    if (!settings) return fail(settings.error());
    (*(*settings)->lock()).*field = std::move(value);
    // The access used for the assignment ended with that statement, so the save can take the lock
    // again. Another setter may get in between; the save writes the record as it then stands, so
    // both changes reach the file.
    return save_settings_reply(call, **settings);
}

// read runs while the lock is held, so it must not ask for the Settings again, and it has to
// return text of its own rather than a view into the record.
template <typename Read>
Reply read_settings(const Call& call, Read read) {
    auto settings = call.state<Settings>("settings");
    if (!settings) return fail(settings.error());
    return read(*(*settings)->lock());
}

}  // namespace

Reply get_app_info(const Call&) { return app_info_json(); }

Reply get_settings(const Call& call) {
    log_line("get_settings chamado");
    return read_settings(call, [](const Settings& s) { return compact_json(s); });
}

Reply get_language(const Call& call) {
    return read_settings(call, [](const Settings& s) { return json_string(s.language); });
}

Reply get_mic_gain(const Call& call) {
    return read_settings(call, [](const Settings& s) { return number_text_f32(s.mic_gain); });
}

// The label of the shortcut stored at this moment, built from the Settings and not from a fixed
// default.
Reply get_default_shortcut(const Call& call) {
    return read_settings(call, [](const Settings& s) { return json_string(shortcut_label(s.shortcut)); });
}

// Null when there is no warning. set_shortcut below fills it when neither the new shortcut nor the
// old one could be registered.
Reply get_shortcut_warning(const Call& call) {
    const auto& warning = call.app.shortcut_warning();
    return warning ? json_string(*warning) : json_null();
}

Reply set_language(const Call& call, std::string language) {
    // Refused before the Settings are touched, so a bad value changes neither memory nor file.
    if (!one_of(languages, language)) return fail("idioma não suportado: " + language);
    return store_and_save(call, &Settings::language, std::move(language));
}

Reply set_mic_gain(const Call& call, float gain) {
    // NaN compares false with both bounds and would pass the range tests alone, hence isfinite.
    // The bounds themselves, 1 and 4, are accepted.
    if (!std::isfinite(gain) || gain < 1.0f || gain > 4.0f) return fail("ganho fora do intervalo (1-4)");
    return store_and_save(call, &Settings::mic_gain, gain);
}

Reply set_theme(const Call& call, std::string theme) {
    if (!one_of(themes, theme)) return fail("tema inválido: " + theme);
    return store_and_save(call, &Settings::theme, std::move(theme));
}

Reply set_record_mode(const Call& call, std::string mode) {
    if (!one_of(record_modes, mode)) return fail("modo inválido: " + mode);
    return store_and_save(call, &Settings::record_mode, std::move(mode));
}

Reply set_vad_sensitivity(const Call& call, float sensitivity) {
    // NaN needs its own test here too; exactly 0 and exactly 1 are valid.
    if (!std::isfinite(sensitivity) || sensitivity < 0.0f || sensitivity > 1.0f) {
        return fail("sensibilidade deve estar entre 0 e 1");
    }
    return store_and_save(call, &Settings::vad_sensitivity, sensitivity);
}

Reply set_sound_feedback(const Call& call, bool enabled) {
    return store_and_save(call, &Settings::sound_feedback, enabled);
}

Reply set_onboarding_done(const Call& call, bool done) {
    return store_and_save(call, &Settings::onboarding_done, done);
}

// Swaps the registered hotkey first and stores the setting only once that has worked. The order is
// check, unregister the old, register the new, store, save, announce; a refused registration
// leaves the stored shortcut as it was.
Reply set_shortcut(const Call& call, ShortcutSetting shortcut) {
    // Both checks come before the old hotkey is released, so a refused setting leaves the current
    // one working.
    if (!shortcut.ctrl && !shortcut.alt && !shortcut.shift && !shortcut.win) {
        return fail("o atalho precisa de pelo menos um modificador (Ctrl/Alt/Shift/Win)");
    }
    if (shortcut.key.empty()) return fail("tecla inválida");
    auto settings = call.state<Settings>("settings");
    if (!settings) return fail(settings.error());

    // No lock is held while the service is called: it answers a press on
    // this thread, and its handler reads the settings.
    const ShortcutSetting old_setting = (*settings)->lock()->shortcut;
    App& app = call.app;
    // Released before the new one is requested, so choosing the same combination again does not
    // compete with its own registration.
    app.global_shortcuts().unregister_hotkey(shortcut_from_setting(old_setting));
    if (auto registered = register_shortcut(app, shortcut); !registered) {
        // The old one back, under the same rule as at start-up: a hand-edited
        // bare key stays unregistered.
        if (auto restored = register_shortcut(app, old_setting); !restored) {
            // The reply below tells only of the new shortcut's failure. The loss of the old one is
            // kept in the App, where get_shortcut_warning can read it later.
            app.shortcut_warning() = "atalho global " + shortcut_label(old_setting) + " não foi registrado de novo (" +
                                     restored.error() + "). O app fica sem o atalho — troque em Configurações.";
            log_line("ATENÇÃO: " + *app.shortcut_warning());
        }
        // Reached whether or not the old shortcut came back; the command has failed either way.
        return fail("atalho em uso por outro aplicativo: " + registered.error());
    }

    // Built before shortcut is moved into the Settings, since the event, the log line and the
    // reply still need it.
    const std::string label = shortcut_label(shortcut);
    (*settings)->lock()->shortcut = std::move(shortcut);
    // A failed save ends the command here: the new shortcut stays registered and in memory, but no
    // "shortcut-changed" goes out.
    if (auto saved = save_settings_reply(call, **settings); !saved) return saved;
    app.events().emit("shortcut-changed", text_payload_json(label));
    log_line("atalho alterado para: " + label);
    return json_string(label);
}

}  // namespace commands
}  // namespace murenta
