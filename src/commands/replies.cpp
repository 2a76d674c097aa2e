/*
 * Builds the reply JSON by appending fixed key fragments and converted values to one string. The
 * list functions give json_array a lambda that writes a single item, and json_array supplies the
 * brackets and commas. Text goes through append_json_string for quoting and escaping, and
 * fractional numbers go through the number_text functions, so the fragments here carry only keys
 * and punctuation.
 */
#include "commands/replies.h"

#include "core/json_text.h"

namespace murenta {
namespace {

// write must append at least one character per item, because the comma test below looks at the
// length of out. An empty list gives "[]".
template <typename Item, typename Write>
std::string json_array(const std::vector<Item>& items, Write write) {
    std::string out = "[";
    for (const Item& item : items) {
        // Only the opening bracket is there before the first item, so a length above 1 means an
        // item precedes this one.
        if (out.size() > 1) out.push_back(',');
        write(out, item);
    }
    out.push_back(']');
    return out;
}

}  // namespace

void append_json(std::string& out, const HistoryEntry& entry) {
    out += R"({"id":)";
    out += std::to_string(entry.id);
    out += R"(,"text":)";
    append_json_string(out, entry.text);
    out += R"(,"durationSecs":)";
    // Widening to double first would change the text: 2.1f would come out as 2.0999999046325684
    // instead of 2.1.
    out += number_text_f32(entry.durationSecs);
    out += R"(,"language":)";
    append_json_string(out, entry.language);
    out += R"(,"model":)";
    append_json_string(out, entry.model);
    out += entry.favorite ? R"(,"favorite":true)" : R"(,"favorite":false)";
    out += R"(,"createdAt":)";
    append_json_string(out, entry.createdAt);
    out.push_back('}');
}

std::string history_json(const std::vector<HistoryEntry>& entries) {
    return json_array(entries, [](std::string& out, const HistoryEntry& entry) { append_json(out, entry); });
}

std::string day_stats_json(const DayStats& stats, const std::optional<std::string>& history_error) {
    std::string out = R"({"todayCount":)" + std::to_string(stats.todayCount) + R"(,"todayWords":)" +
                      std::to_string(stats.todayWords) + R"(,"todaySeconds":)" + number_text_f64(stats.todaySeconds);
    // The object is still open here, so the key can be added before the closing brace. Without a
    // warning the key is left out, not written as null.
    if (history_error) {
        out += R"(,"historyError":)";
        append_json_string(out, *history_error);
    }
    out.push_back('}');
    return out;
}

std::string substitutions_json(const std::vector<Substitution>& substitutions) {
    return json_array(substitutions, [](std::string& out, const Substitution& substitution) {
        out += R"({"from":)";
        append_json_string(out, substitution.from);
        out += R"(,"to":)";
        append_json_string(out, substitution.to);
        out.push_back('}');
    });
}

std::string string_list_json(const std::vector<std::string>& texts) {
    return json_array(texts, [](std::string& out, const std::string& text) { append_json_string(out, text); });
}

std::string audio_devices_json(const std::vector<AudioDeviceEntry>& devices) {
    return json_array(devices, [](std::string& out, const AudioDeviceEntry& device) {
        out += R"({"name":)";
        append_json_string(out, device.name);
        out += device.is_default ? R"(,"isDefault":true})" : R"(,"isDefault":false})";
    });
}

}  // namespace murenta
