// Compact JSON of the reply records: keys in declaration order, no white
// space, 32-bit floats in their own shortest text. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/types.h"

namespace murenta {

// {"id":1,"text":"…","durationSecs":2.5,"language":"pt","model":"base-q5_1","favorite":false,"createdAt":"…"}
void append_json(std::string& out, const HistoryEntry& entry);
std::string history_json(const std::vector<HistoryEntry>& entries);

// {"todayCount":0,"todayWords":0,"todaySeconds":0.0}; with a warning that
// the history cannot be written, also "historyError":"…", for our own pages.
std::string day_stats_json(const DayStats& stats, const std::optional<std::string>& history_error = std::nullopt);

// [{"from":"…","to":"…"},…]
std::string substitutions_json(const std::vector<Substitution>& substitutions);

// ["…",…]
std::string string_list_json(const std::vector<std::string>& texts);

// The element of list_audio_devices: {"name":"…","isDefault":true}
struct AudioDeviceEntry {
    std::string name;
    bool is_default = false;
};
std::string audio_devices_json(const std::vector<AudioDeviceEntry>& devices);

}  // namespace murenta
