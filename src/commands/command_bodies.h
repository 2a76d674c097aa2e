// The bodies of the commands, one function each, as the dispatcher's table
// calls them: the call, then the arguments in the table's order. Each returns
// its compact JSON reply or the user's sentence. Main thread, but for those
// that the dispatcher runs in a lane; each takes the locks it needs itself,
// one at a time (Recorder before Settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/call.h"
#include "settings/settings.h"

namespace murenta::commands {

using Reply = Result<std::string>;
using OptionalText = std::optional<std::string>;

// Settings and application.
Reply get_app_info(const Call& call);
Reply get_settings(const Call& call);
Reply get_language(const Call& call);
Reply get_mic_gain(const Call& call);
Reply get_default_shortcut(const Call& call);
Reply set_language(const Call& call, std::string language);
Reply set_mic_gain(const Call& call, float gain);
Reply set_theme(const Call& call, std::string theme);
Reply set_record_mode(const Call& call, std::string mode);
Reply set_vad_sensitivity(const Call& call, float sensitivity);
Reply set_sound_feedback(const Call& call, bool enabled);
Reply set_onboarding_done(const Call& call, bool done);
Reply set_shortcut(const Call& call, ShortcutSetting shortcut);
// The sentence for the user while no global shortcut is registered, or null.
Reply get_shortcut_warning(const Call& call);

// Cloud keys.
Reply get_cloud_stt(const Call& call);
Reply set_cloud_stt_enabled(const Call& call, bool enabled);
Reply add_cloud_key(const Call& call, std::string label, std::string provider, std::string api_key,
                    std::string base_url, std::string model);
Reply remove_cloud_key(const Call& call, std::string id);
Reply set_active_cloud_key(const Call& call, std::string id);
Reply set_backup_cloud_key(const Call& call, OptionalText id);

// Recording and microphone.
Reply list_audio_devices(const Call& call);
Reply start_mic_test(const Call& call, OptionalText device_name);
Reply stop_mic_test(const Call& call);
Reply start_recording(const Call& call, OptionalText device_name);
Reply stop_recording(const Call& call);
Reply toggle_recording(const Call& call);

// Models.
Reply get_stt_status(const Call& call);
Reply load_model(const Call& call, std::string model_id);
Reply unload_model(const Call& call);
Reply download_model(const Call& call, std::string model_id);

// History, dictionary, substitutions, clipboard.
// Without a limit the whole matching history; with one, that many entries
// after the first `offset` (absent: 0), so that a page reads it in slices.
Reply get_history(const Call& call, OptionalText search, bool favorites_only, std::optional<std::int64_t> offset,
                  std::optional<std::int64_t> limit);
// The number of entries get_history would list without a limit.
Reply count_history(const Call& call, OptionalText search, bool favorites_only);
Reply toggle_favorite(const Call& call, std::int64_t id);
Reply update_history_text(const Call& call, std::int64_t id, std::string text);
Reply delete_history_entry(const Call& call, std::int64_t id);
Reply get_stats(const Call& call);
Reply copy_to_clipboard(const Call& call, std::string text);
Reply get_dictionary(const Call& call);
Reply add_dictionary_word(const Call& call, std::string word);
Reply remove_dictionary_word(const Call& call, std::string word);
Reply get_substitutions(const Call& call);
Reply add_substitution(const Call& call, std::string from, std::string to);
Reply remove_substitution(const Call& call, std::string from);

// Export and the interface's error log. The check runs first, on the main
// thread (a refused format answers at once); the export itself reads the
// database and writes the file for seconds at a million entries, so it runs
// elsewhere.
Reply check_export_history(const Call& call, std::string format);
Reply export_history(const Call& call, std::string format);
Reply log_frontend_error(const Call& call, std::string message);

}  // namespace murenta::commands
