// settings.json in the data directory: read once at start-up, written whole at
// every change.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "platform/key_protector.h"
#include "settings/settings.h"

namespace murenta {

// Creates data_dir (and its missing parents, mode 0700) and returns
// data_dir/settings.json. Fails with the directory creation's text.
Result<std::filesystem::path> settings_path(const std::filesystem::path& data_dir);

// Start-up, before the settings are shared; no lock. Never fails and never
// writes the file: anything missing, unreadable or malformed gives the whole
// defaults, and so does anything but a regular file (a FIFO, a device) and a
// file above 4 MiB; neither blocks. Protected keys are opened through protector; one that cannot be
// opened keeps its protected text in CloudKey::sealed_api_key and an empty
// api_key. Logs nothing itself.
Settings load_settings(const std::filesystem::path& data_dir, KeyProtector& protector);

// Any thread; blocks on disk I/O. Writes content to a temporary file beside
// path, flushes it to disk and renames it over path (mode 0600), so a crash
// or a full disk leaves either the old file whole or the new one. The
// temporary is locked (flock) until the rename; temporaries that killed
// writes of the same name left are removed, never one that a live write, of
// this process or another, holds locked. Errors are
// "<system message> (os error N)" or "failed to write whole buffer".
Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

// replace_file with the content written by `write` into the temporary's
// descriptor, in as many pieces as it likes; its failure leaves the old file
// as it was and is the reply.
Result<void> replace_file_written(const std::filesystem::path& path, const std::function<Result<void>(int fd)>& write);

// Any thread; blocks on disk I/O. Removes the regular files directly in
// folder whose names is_ours accepts and whose lock is free: the temporaries
// that writes killed before their rename left behind, not those of writes in
// progress. Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& folder, bool (*is_ours)(std::string_view name));

// Caller holds the Settings lock for the whole call. Writes the whole record
// to a temporary file beside settings.json, flushes it to disk and renames it
// over settings.json (mode 0600), so a crash or a full disk never leaves a
// cut-short file; temporaries that killed saves left are removed. When
// settings.json is a symbolic link, the file at the end of its chain takes
// the record (created when the link dangles) and the links stay; a link to
// anything but a regular file is refused. A non-empty file that load_settings
// would not read is first kept beside it, owner-only, as
// "settings.json.unreadable-<local time>" (a new name for each such file,
// never one that exists), and the log says where; when it cannot be kept,
// nothing is written. On failure the old file stays whole and the error is
// the failing step's text: "<system message> (os error N)", "failed to write
// whole buffer", "settings.json não é um arquivo comum", the refusal to
// replace a file that could not be kept, or the protector's sentence.
Result<void> save_settings(const std::filesystem::path& data_dir, const Settings& settings, KeyProtector& protector);

}  // namespace murenta
