// The history export formats and the interface error log's line. Pure
// functions over the entries: tests compare their bytes with golden files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/types.h"

namespace murenta {

// The duration with exactly one decimal: the nearest such number to the
// float's exact value, ties to even (0.25 → "0.2", 0.75 → "0.8", 60 → "60.0").
std::string duration_one_decimal(float seconds);

// One export format, written a slice of entries at a time: a history of a
// million entries never has to be held in memory whole.
struct ExportFormat {
    std::string_view name;   // "csv", "json", "txt" or "md"
    std::string_view empty;  // the whole file of an empty history
    std::string_view head;   // before the first entry
    void (*append)(std::string& out, const HistoryEntry& entry, bool first);
    std::string_view tail;   // after the last entry

    // Appends `entries`, newest first as given, the head before them when
    // `first` (none came before).
    void append_entries(std::string& out, const std::vector<HistoryEntry>& entries, bool first) const;
};

// The format of that name (exact, lower case), or nullptr.
const ExportFormat* export_format(std::string_view name);

// The whole file for format "csv", "json", "txt" or "md" (exact, lower case),
// entries newest first as given; nothing for any other format.
std::optional<std::string> export_text(std::string_view format, const std::vector<HistoryEntry>& entries);

// "murenta-20240102-030405.csv" for the stamp "20240102-030405".
std::string export_file_name(std::string_view stamp, std::string_view format);

// The hidden temporary file that the atomic writer made for an export
// ("." + the export's file name + "." + six letters and digits).
bool is_export_temporary(std::string_view name);

// Start-up, any thread; blocks on disk I/O. Removes from data_dir/exports
// the temporaries of exports killed before their rename (each export has a
// name of its own, so no later export of that name would meet them), and
// keeps those of exports in progress in another instance. Errors are ignored.
void remove_stale_export_temporaries(const std::filesystem::path& data_dir);

// "[stamp] message" without the White_Space at the end of the line, then "\n".
std::string error_log_line(std::string_view local_time, std::string_view message);

}  // namespace murenta
