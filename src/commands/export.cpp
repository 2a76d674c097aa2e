// History export (four formats) and the interface error log.
#include "commands/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "commands/command_bodies.h"
#include "core/decimal_text.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "db/db.h"
#include "settings/data_dir.h"
#include "settings/settings_file.h"
#include "stt/text_cleanup.h"

namespace murenta {
namespace {

// The JSON escapes of the export: \b \f \n \r \t, other controls as \u00xx,
// everything else as it stands (append_json_string writes exactly these).
void append_indented_entry(std::string& out, const HistoryEntry& entry) {
    out += "  {\n    \"id\": ";
    out += std::to_string(entry.id);
    out += ",\n    \"text\": ";
    append_json_string(out, entry.text);
    out += ",\n    \"durationSecs\": ";
    out += number_text_f32(entry.durationSecs);
    out += ",\n    \"language\": ";
    append_json_string(out, entry.language);
    out += ",\n    \"model\": ";
    append_json_string(out, entry.model);
    out += entry.favorite ? ",\n    \"favorite\": true" : ",\n    \"favorite\": false";
    out += ",\n    \"createdAt\": ";
    append_json_string(out, entry.createdAt);
    out += "\n  }";
}

void append_csv_line(std::string& out, const HistoryEntry& entry, bool) {
    out += std::to_string(entry.id);
    out += ",\"";
    out += entry.createdAt;
    out += "\",";
    out += duration_one_decimal(entry.durationSecs);
    out += ',';
    out += entry.language;
    out += ',';
    out += entry.model;
    out += entry.favorite ? ",1,\"" : ",0,\"";
    std::string_view text = entry.text;
    for (std::size_t quote; (quote = text.find('"')) != std::string_view::npos; text.remove_prefix(quote + 1)) {
        out.append(text.substr(0, quote + 1));
        out += '"';
    }
    out += text;
    out += "\"\n";
}

void append_txt_line(std::string& out, const HistoryEntry& entry, bool) {
    out += '[';
    out += entry.createdAt;
    out += "] (";
    out += duration_one_decimal(entry.durationSecs);
    out += "s) ";
    out += entry.text;
    out += '\n';
}

void append_md_line(std::string& out, const HistoryEntry& entry, bool) {
    out += "- **";
    out += entry.createdAt;
    out += "** (";
    out += duration_one_decimal(entry.durationSecs);
    out += "s, ";
    out += entry.model;
    out += ") \u2014 ";
    out += entry.text;
    out += '\n';
}

void append_json_entry(std::string& out, const HistoryEntry& entry, bool first) {
    if (!first) out += ",\n";
    append_indented_entry(out, entry);
}

constexpr std::string_view csv_header = "id,created_at,duration_secs,language,model,favorite,text\n";
constexpr std::string_view md_title = "# Murenta \u2014 Hist\u00f3rico\n\n";

constexpr ExportFormat export_formats[] = {
    {"csv", csv_header, csv_header, append_csv_line, ""},
    {"json", "[]", "[\n", append_json_entry, "\n]"},
    {"txt", "", "", append_txt_line, ""},
    {"md", md_title, md_title, append_md_line, ""},
};

Result<std::string> local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) return fail(os_error_text(errno));
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}



}  // namespace

std::string duration_one_decimal(float seconds) {
    // The double holds the float exactly, so the rounding sees its exact value.
    return decimal_text(static_cast<double>(seconds), 1);
}

const ExportFormat* export_format(std::string_view name) {
    for (const ExportFormat& format : export_formats)
        if (format.name == name) return &format;
    return nullptr;
}

void ExportFormat::append_entries(std::string& out, const std::vector<HistoryEntry>& entries, bool first) const {
    for (const HistoryEntry& entry : entries) {
        if (first) out += head;
        append(out, entry, first);
        first = false;
    }
}

std::optional<std::string> export_text(std::string_view name, const std::vector<HistoryEntry>& entries) {
    const ExportFormat* format = export_format(name);
    if (!format) return std::nullopt;
    if (entries.empty()) return std::string(format->empty);
    std::string out;
    format->append_entries(out, entries, true);
    out += format->tail;
    return out;
}

std::string export_file_name(std::string_view stamp, std::string_view format) {
    return "murenta-" + std::string(stamp) + "." + std::string(format);
}

bool is_export_temporary(std::string_view name) {
    // "." murenta-YYYYmmdd-HHMMSS "." format "." and mkostemp's six letters.
    constexpr std::string_view prefix = ".murenta-";
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name.size() < 16 || !digits(name.substr(0, 8)) || name[8] != '-' || !digits(name.substr(9, 6)) || name[15] != '.')
        return false;
    name.remove_prefix(16);
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || !export_text(name.substr(0, dot), {})) return false;
    const std::string_view suffix = name.substr(dot + 1);
    return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

void remove_stale_export_temporaries(const std::filesystem::path& data_dir) {
    remove_stale_temporaries(data_dir / "exports", is_export_temporary);
}

std::string error_log_line(std::string_view local_time, std::string_view message) {
    std::string line = "[" + std::string(local_time) + "] " + std::string(message);
    // trim_white_space drops both ends; only the end is ours to drop here,
    // and the line always starts with "[".
    line.resize(trim_white_space(line).size());
    line += '\n';
    return line;
}

namespace commands {
namespace {

constexpr const char* kLogNotRegular = "frontend-errors.txt não é um arquivo comum";

// A private folder `name` of the data directory, made when missing.
Result<std::filesystem::path> private_data_folder(const Call& call, const char* name) {
    auto dir = call.app.data_dir();
    if (!dir) return fail(dir.error());
    std::filesystem::path folder = *dir / name;
    if (auto made = create_private_dir(folder); !made) return fail(made.error());
    return folder;
}

}  // namespace

// A read this long holds the database for a few milliseconds, so a
// dictation's row or a page's read never waits long behind an export.
constexpr std::int64_t kExportSlice = 2000;

Reply check_export_history(const Call& call, std::string format) {
    // The folder comes first, as it always has: a refused format leaves it.
    auto exports = private_data_folder(call, "exports");
    if (!exports) return fail(exports.error());
    if (!export_format(format)) return fail("formato não suportado: " + format);
    return json_null();
}

Reply export_history(const Call& call, std::string format) {
    auto db = call.state<Db>("db");
    if (!db) return fail(db.error());
    auto exports = private_data_folder(call, "exports");
    if (!exports) return fail(exports.error());
    const ExportFormat* chosen = export_format(format);
    if (!chosen) return fail("formato não suportado: " + format);
    auto stamp = local_time_text("%Y%m%d-%H%M%S");
    if (!stamp) return fail(stamp.error());

    const std::filesystem::path path = *exports / export_file_name(*stamp, format);
    // Slice by slice, each read under the lock and written without it: the
    // entries as they stand when each slice is read, newest first.
    auto written = replace_file_written(path, [&](int fd) -> Result<void> {
        std::optional<std::int64_t> before;
        std::string out;
        for (bool first = true;;) {
            auto slice = (*db)->lock()->history_before(before, kExportSlice);
            if (!slice) return fail(slice.error());
            out.clear();
            if (slice->empty()) {
                out = first ? chosen->empty : chosen->tail;
                return write_all(fd, out);
            }
            chosen->append_entries(out, *slice, first);
            first = false;
            before = slice->back().id;
            if (auto piece = write_all(fd, out); !piece) return piece;
        }
    });
    if (!written) return fail(written.error());
    // Each export has a name of its own, so the writer's sweep of its own
    // name's temporaries would never meet those that killed exports left.
    remove_stale_temporaries(*exports, is_export_temporary);

    (void)call.app.opener().open_path(*exports);
    log_line("histórico exportado: " + path.string());
    return json_string(path.string());
}

Reply log_frontend_error(const Call& call, std::string message) {
    auto logs = private_data_folder(call, "logs");
    if (!logs) return fail(logs.error());
    auto stamp = local_time_text("%Y-%m-%d %H:%M:%S");
    if (!stamp) return fail(stamp.error());

    const std::filesystem::path path = *logs / "frontend-errors.txt";
    // Non-blocking, so that a FIFO put in its place cannot hold the main
    // thread in open(); and only a regular file is written, as with the
    // settings file.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    // ENXIO: a FIFO that nobody reads (or a device without its driver).
    if (!file) return fail(errno == ENXIO ? kLogNotRegular : os_error_text(errno));
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(before.st_mode)) return fail(kLogNotRegular);
    // One write of the whole line, so that other writers never interleave
    // inside it. A line cut short by a full disk is taken back, so the log
    // holds whole lines only. The page has no use for the failure: an error
    // that could not be logged is no new error, and the command succeeds.
    if (!write_all(file.get(), error_log_line(*stamp, message))) (void)::ftruncate(file.get(), before.st_size);
    return json_null();
}

}  // namespace commands
}  // namespace murenta
