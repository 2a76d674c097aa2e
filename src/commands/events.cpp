/*
 * Builds each event payload by appending to a single string: keys and punctuation are fixed
 * literals, while text from the caller goes through the JSON string helpers, so a quote inside it
 * cannot end the value early. The writers share no state and return complete JSON values.
 */
#include "commands/events.h"

#include "core/json_text.h"

namespace murenta {

std::string overlay_state_json(bool visible, std::string_view state) {
    std::string out = visible ? "{\"visible\":true,\"state\":" : "{\"visible\":false,\"state\":";
    append_json_string(out, state);
    out.push_back('}');
    return out;
}

std::string transcription_result_json(std::string_view text, float duration_secs, bool inserted,
                                      std::optional<std::string_view> history_error,
                                      std::optional<std::string_view> insert_error) {
    std::string out = "{\"text\":";
    append_json_string(out, text);
    out += ",\"durationSecs\":";
    out += number_text_f32(duration_secs);
    out += inserted ? ",\"inserted\":true" : ",\"inserted\":false";
    if (history_error) {
        out += ",\"historyError\":";
        append_json_string(out, *history_error);
    }
    // A reason passed along with inserted = true is dropped, so "insertError" never appears beside
    // "inserted":true. The history error has no such condition, because a text can be inserted and
    // still not be saved.
    if (insert_error && !inserted) {
        out += ",\"insertError\":";
        append_json_string(out, *insert_error);
    }
    out.push_back('}');
    return out;
}

std::string text_payload_json(std::string_view text) { return json_string(text); }

std::string recording_state_json(std::string_view state) {
    std::string out = "{\"state\":";
    append_json_string(out, state);
    out.push_back('}');
    return out;
}

std::string model_id_json(std::string_view model_id) {
    std::string out = "{\"modelId\":";
    append_json_string(out, model_id);
    out.push_back('}');
    return out;
}

}  // namespace murenta
