// Records that the history database hands out. Field names are the JSON keys
// of the command replies, so the reply writers map them one to one.
#pragma once

#include <cstdint>
#include <string>

namespace murenta {

// One dictation as stored in the history.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string text;
    float durationSecs = 0.0f;
    std::string language;
    std::string model;
    bool favorite = false;
    std::string createdAt;  // local time, "%Y-%m-%d %H:%M:%S"

    bool operator==(const HistoryEntry&) const = default;
};

// A slice of a listing: `limit` rows after the first `offset`.
struct HistoryWindow {
    std::int64_t offset = 0;
    std::int64_t limit = -1;
};

// Totals over the entries whose createdAt begins with today's local date.
struct DayStats {
    std::int64_t todayCount = 0;
    std::int64_t todayWords = 0;
    double todaySeconds = 0.0;

    bool operator==(const DayStats&) const = default;
};

// One text replacement; applied in the order in which they were added.
struct Substitution {
    std::string from;
    std::string to;

    bool operator==(const Substitution&) const = default;
};

}  // namespace murenta
