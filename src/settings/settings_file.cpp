#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "settings/data_dir.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "settings/settings_json.h"

namespace murenta {
namespace {

// Removes the temporary file unless the rename took it.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void release() { path_.clear(); }

private:
    std::string path_;
};

constexpr const char* kNotRegular = "settings.json não é um arquivo comum";

// No real settings file comes near this; a larger one is not ours.
constexpr std::size_t kMaxSettingsBytes = 4 * 1024 * 1024;

// Only a regular file is read, and only up to the bound: a FIFO would block
// the start for ever and /dev/zero would fill the memory.
Result<std::string> read_settings_text(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(kNotRegular);
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kMaxSettingsBytes) return fail("settings.json é grande demais");
    }
    return content;
}


constexpr std::size_t kTemporarySuffixLength = 6;  // mkostemp's XXXXXX

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether path still names the file open as fd.
bool still_named(const std::string& path, int fd) {
    struct stat named {}, held {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && same_file(named, held);
}

// A writer holds an exclusive lock on its temporary from just after creating
// it until the rename, and the lock goes with its process: a temporary that
// can be locked belongs to a write that died. Another instance's write in
// progress, here or in a sweep of its own, is left alone.
void remove_if_abandoned(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
    // Where locks are not to be had at all, nothing tells a live write from
    // a dead one: such a temporary goes, as it always did.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
    if (still_named(path.string(), fd.get())) ::unlink(path.c_str());
}

template <typename IsOurs>
void remove_matching_files(const std::filesystem::path& folder, IsOurs is_ours) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_ours(std::string_view(name))) continue;
        std::error_code type_error;
        if (it->symlink_status(type_error).type() != std::filesystem::file_type::regular) continue;
        remove_if_abandoned(it->path());
    }
}

// A new temporary beside path, created and locked. A sweep may take a fresh
// temporary in the moment before its lock; a new name is then taken.
Result<UniqueFd> create_locked_temporary(const std::filesystem::path& path, std::string_view prefix,
                                         std::string& temp_path) {
    for (int attempt = 0;; ++attempt) {
        temp_path = (path.parent_path() / (std::string(prefix) + "XXXXXX")).string();
        UniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
        if (!fd) return fail(os_error_text(errno));
        const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        const int lock_error = errno;
        if (locked ? still_named(temp_path, fd.get()) : lock_error != EWOULDBLOCK) return fd;
        // Locked by a sweep, which removes it; or already removed by one.
        if (attempt == 2) return fail(os_error_text(locked ? ENOENT : EWOULDBLOCK));
    }
}

// A save killed between creating its temporary file and the rename leaves
// that file (with whatever it held) behind; the next save removes it.
void remove_temporaries_of_name(const std::filesystem::path& folder, std::string_view prefix) {
    remove_matching_files(folder, [prefix](std::string_view name) {
        return name.size() == prefix.size() + kTemporarySuffixLength && name.starts_with(prefix);
    });
}

// The file that path names at the end of its chain of symbolic links (a
// relative link read from the folder that holds it), so that a save through
// a link kept by a dotfile manager updates the file it links to and leaves
// the link in place. A dangling link names the file to create. A link to
// anything but a regular file is refused: the rename would put the settings
// in place of a device or a FIFO.
Result<std::filesystem::path> file_behind_links(std::filesystem::path path) {
    constexpr int max_links = 40;  // the kernel's own bound on a chain
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return path;
            return fail(os_error_text(errno));
        }
        if (!S_ISLNK(info.st_mode)) {
            if (links > 0 && !S_ISREG(info.st_mode)) return fail(kNotRegular);
            return path;
        }
        if (links == max_links) return fail(os_error_text(ELOOP));
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) return fail(os_error_text(ec.value()));
        // Joined, not normalised: "..", read from the link's folder, is the
        // kernel's to follow, as it does when it reads through the link.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
}

// The record the file at path holds, keys still protected; what the start
// gives the defaults for fails here.
Result<Settings> read_settings_record(const std::filesystem::path& path) {
    const auto text = read_settings_text(path);
    if (!text) return fail(text.error());
    const auto value = parse_settings_json(text.value());
    if (!value) return fail(value.error());
    return settings_from_json(value.value());
}

// "settings.json.unreadable-20261217-203000": the name says why the copy is
// there and when it was made.
std::string kept_copy_stem(const std::filesystem::path& file) {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char stamp[32] = "";
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return file.string() + ".unreadable-" + stamp;
}

// Where hard links are not to be had: the bytes, into a new file of that
// name. EEXIST when the name is taken.
Result<void> copy_file_to_new(const std::filesystem::path& file, const std::string& copy) {
    const auto text = read_settings_text(file);
    if (!text) return fail(text.error());
    UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error_text(errno));
    auto written = write_all(fd.get(), text.value());
    if (written && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
    if (!written) ::unlink(copy.c_str());
    return written;
}

// A file the start could not read still holds what the user had (a stray
// character would cost the onboarding, the shortcut and every key): the save
// that replaces it keeps it first under a name of its own. A copy is never
// overwritten, not even by a later failure in the same second.
Result<void> keep_unreadable_file(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return {};
    if (read_settings_record(file)) return {};
    const std::string stem = kept_copy_stem(file);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string copy = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
        // A second name for the same bytes: a file the program may not read
        // is kept too, and link never replaces a name.
        bool kept = ::link(file.c_str(), copy.c_str()) == 0;
        if (kept) {
            ::chmod(copy.c_str(), 0600);  // the file's own mode came with it
        } else if (errno != EEXIST) {
            auto copied = copy_file_to_new(file, copy);
            if (!copied && copied.error() != os_error_text(EEXIST)) return copied;
            kept = copied.ok();
        }
        if (!kept) continue;
        log_line("aviso: settings.json não pôde ser lido e foi guardado em " + copy + " antes de ser substituído");
        return {};
    }
    return fail(os_error_text(EEXIST));
}

void open_protected_keys(Settings& settings, KeyProtector& protector) {
    for (auto& key : settings.cloud_stt.keys) {
        if (!protector.is_protected(key.api_key)) continue;  // a key in clear from an older file
        auto clear = protector.unprotect(key.api_key);
        if (clear) {
            key.api_key = std::move(clear.value());
        } else {
            key.sealed_api_key = std::move(key.api_key);
            key.api_key.clear();
        }
    }
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder, bool (*is_ours)(std::string_view name)) {
    remove_matching_files(folder, is_ours);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
    return replace_file_written(path, [content](int fd) { return write_all(fd, content); });
}

Result<void> replace_file_written(const std::filesystem::path& path, const std::function<Result<void>(int fd)>& write) {
    const std::string prefix = "." + path.filename().string() + ".";
    std::string temp_path;
    auto fd = create_locked_temporary(path, prefix, temp_path);
    if (!fd) return fail(fd.error());
    TemporaryFile temp(temp_path);

    if (::fchmod(fd->get(), 0600) != 0) return fail(os_error_text(errno));
    if (auto written = write(fd->get()); !written) return written;
    if (::fsync(fd->get()) != 0) return fail(os_error_text(errno));
    // The lock stays until the rename has taken the temporary's name away.
    if (::rename(temp_path.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
    temp.release();
    // Synced already: nothing is left for close to report.
    fd->reset();
    remove_temporaries_of_name(path.parent_path(), prefix);

    // Makes the rename itself durable; the new content is already safe on
    // disk, so a folder that cannot be synced is no failure.
    UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

Result<std::filesystem::path> settings_path(const std::filesystem::path& data_dir) {
    if (auto made = create_private_dir(data_dir); !made) return fail(made.error());
    return data_dir / "settings.json";
}

Settings load_settings(const std::filesystem::path& data_dir, KeyProtector& protector) {
    const auto path = settings_path(data_dir);
    if (!path) return {};
    auto settings = read_settings_record(path.value());
    if (!settings) return {};
    open_protected_keys(settings.value(), protector);
    return std::move(settings.value());
}

Result<void> save_settings(const std::filesystem::path& data_dir, const Settings& settings, KeyProtector& protector) {
    const auto path = settings_path(data_dir);
    if (!path) return fail(path.error());
    const auto text = settings_file_text(settings, protector);
    if (!text) return fail(text.error());
    const auto file = file_behind_links(path.value());
    if (!file) return fail(file.error());
    // Without its copy, the unreadable file stays as it is.
    if (auto kept = keep_unreadable_file(file.value()); !kept)
        return fail("settings.json não pôde ser lido nem guardado antes de ser substituído: " + kept.error());
    return replace_file(file.value(), text.value());
}

}  // namespace murenta
