// The user's settings: one record for the whole process, its nested records and
// their defaults. Plain values: copies are deep, nothing here takes a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murenta {

// Base address of the OpenAI-compatible service when a key names none.
inline constexpr std::string_view default_openai_base_url = "https://api.openai.com/v1";

// The global recording shortcut. Defaults: Ctrl+Alt+Space.
struct ShortcutSetting {
    bool ctrl = true;
    bool alt = true;
    bool shift = false;
    bool win = false;
    std::string key = "Space";  // a web KeyboardEvent.code name: "Space", "KeyA", "Digit1", "F5"

    bool operator==(const ShortcutSetting&) const = default;
};

// One cloud API key.
struct CloudKey {
    std::string id;
    std::string label;
    std::string provider = "openai";  // "google" picks Google's interface, anything else OpenAI's
    std::string api_key;              // always in clear in memory; empty when unusable here
    std::string base_url{default_openai_base_url};
    std::string model = "whisper-1";
    std::string last_error;
    bool healthy = true;
    // The protected text read from settings.json when it could not be opened
    // here (another user or machine). Written back unchanged while api_key
    // stays empty, so a copied file does not lose the key; never sent or shown.
    std::string sealed_api_key;

    bool operator==(const CloudKey&) const = default;
};

struct CloudSttSettings {
    bool enabled = false;
    std::vector<CloudKey> keys;
    std::optional<std::string> active_key_id;
    std::optional<std::string> backup_key_id;

    bool operator==(const CloudSttSettings&) const = default;
};

// Everything the user can set. Values are checked when a setter changes them,
// never when they are read from the file.
struct Settings {
    std::string language = "pt";
    float mic_gain = 1.0f;
    std::string theme = "dark";
    std::string record_mode = "ptt";
    float vad_sensitivity = 0.85f;  // bit pattern 0x3F59999A
    bool sound_feedback = true;
    ShortcutSetting shortcut;
    bool onboarding_done = false;
    CloudSttSettings cloud_stt;

    bool operator==(const Settings&) const = default;
};

// "Ctrl+Alt+Space": the set modifiers in the order Ctrl, Alt, Shift, Win, then
// the key without one leading "Key" or "Digit" (case-sensitive), joined by "+".
std::string shortcut_label(const ShortcutSetting& shortcut);

}  // namespace murenta
