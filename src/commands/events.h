// Payload writers of the events to the pages: compact JSON, keys in
// declaration order, non-finite floats as null. One writer per payload; the
// audio and model payloads keep theirs beside their senders
// (audio_level_json, recording_info_json, reason_json).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murenta {

// {"visible":true,"state":"listening"}
std::string overlay_state_json(bool visible, std::string_view state);

// {"text":"…","durationSecs":1.5,"inserted":true}; with a history error,
// also "historyError":"…" (the dictation was not saved), and for a text not
// inserted, "insertError":"…" (why), for our own pages.
std::string transcription_result_json(std::string_view text, float duration_secs, bool inserted,
                                      std::optional<std::string_view> history_error = std::nullopt,
                                      std::optional<std::string_view> insert_error = std::nullopt);

// A JSON text: "\"Ctrl+Alt+Space\"" (the payload of "shortcut-changed").
std::string text_payload_json(std::string_view text);

// {"state":"recording"} or {"state":"stopped"} ("recording-state").
std::string recording_state_json(std::string_view state);

// {"modelId":"base-q5_1"} ("model-loading", "model-loading-error").
std::string model_id_json(std::string_view model_id);

// The payload of the events that carry none ("stt-status-changed",
// "history-updated", "record-shortcut").
inline constexpr std::string_view no_payload_json = "null";

}  // namespace murenta
