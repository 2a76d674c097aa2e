// The JSON forms of the settings records: the strict reading rules, the file
// layout (sorted keys, two-space indent) and the compact reply form. Pure
// functions except where a KeyProtector is passed in.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/key_protector.h"
#include "settings/settings.h"

namespace murenta {

// Parses one JSON document as settings.json must be: valid UTF-8 with no
// byte-order mark, one value followed only by blanks, tabs, line feeds and
// carriage returns, at most 127 levels deep, numbers within the 64-bit range.
// A later member with a repeated key replaces the earlier one; "-0" stays a
// negative zero. The failure text is the parser's own.
Result<nlohmann::json> parse_settings_json(std::string_view text);

// The reading rules: a record is an object (unknown members skipped, missing
// ones from the record's defaults) or an array of its fields in declaration
// order (shorter arrays take defaults, longer ones fail). Any other type
// fails the whole document with "invalid type: <found>, expected <what>" or
// "invalid length <n>, expected fewer elements in array". api_key is taken
// as it stands; load_settings opens protected keys afterwards.
Result<Settings> settings_from_json(const nlohmann::json& value);
Result<ShortcutSetting> shortcut_setting_from_json(const nlohmann::json& value);
Result<CloudSttSettings> cloud_stt_settings_from_json(const nlohmann::json& value);
Result<CloudKey> cloud_key_from_json(const nlohmann::json& value);

// How the reading rules name a value in "invalid type: <found>, expected …":
// "null", "boolean `true`", "integer `7`", "floating point `7.0`",
// "string \"7\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// Parses text and reads a ShortcutSetting (the set_shortcut argument).
Result<ShortcutSetting> shortcut_setting_from_json_text(std::string_view text);

// Compact reply forms: declaration order, no white space, 32-bit floats in
// their own shortest text, absent ids as null, apiKey always "".
std::string compact_json(const ShortcutSetting& shortcut);
std::string compact_json(const CloudKey& key);
std::string compact_json(const CloudSttSettings& cloud);
std::string compact_json(const Settings& settings);

// The whole settings.json text: keys sorted at every level, two-space indent,
// no trailing newline, 32-bit floats widened to 64-bit. Each non-empty
// api_key is protected through protector (a key that could not be opened
// keeps its original protected text); fails with the protector's sentence.
// Called with the Settings lock held.
Result<std::string> settings_file_text(const Settings& settings, KeyProtector& protector);

}  // namespace murenta
