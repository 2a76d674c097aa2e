// The per-user protection secret in a 0600 file, for machines where no Secret
// Service answers (a headless session, a minimal desktop).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/os_error.h"
#include "platform/linux/protection_secret_stores.h"

namespace murenta::protection_store {
namespace {

// Upper bound for the file and also the size of the read buffer; a file of exactly 4096 bytes is
// still accepted.
constexpr std::size_t max_secret_file_size = 4096;

// Single owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and the second close could hit a descriptor opened in between. A negative value means
// nothing is held.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Tries dir itself first and climbs only on ENOENT. With /a present and /a/b missing, a call for
// /a/b/c fails once, recurses to make /a/b, then makes /a/b/c. An empty path, the parent of a bare
// relative name, counts as done, and a path that is its own parent ends the climb.
Result<void> make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0) return {};
    // Saved at once because the stat below may overwrite errno.
    const int error = errno;
    struct stat info{};
    if (error == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    if (error != ENOENT || dir.parent_path() == dir) return fail(os_error_text(error));
    if (auto made = make_private_dirs(dir.parent_path()); !made) return made;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    // Another process may have made the directory between the two attempts, so EEXIST on a
    // directory is success here too.
    const int again = errno;
    if (again == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(os_error_text(again));
}

}  // namespace

Result<std::optional<std::string>> read_secret_file(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(os_error_text(errno));
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(max_secret_file_size))
        return fail("o arquivo do segredo de proteção não é válido: " + file.string());
    // Someone loosened the mode: take it back to owner-only.
    if ((info.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
    std::string content(max_secret_file_size, '\0');
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used == content.size()) break;
    }
    content.resize(used);
    // Trailing line ends and spaces are not part of the secret: "abc \r\n" comes back as "abc".
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' '))
        content.pop_back();
    return std::optional<std::string>(std::move(content));
}

Result<std::string> create_secret_file(const std::filesystem::path& file, const std::string& value) {
    if (auto made = make_private_dirs(file.parent_path()); !made) return fail(made.error());
    // The temporary sits beside the target because link() cannot cross file systems. mkostemp
    // fills in the X characters in place, so temp_path then holds the real name that discard and
    // link() use.
    std::string temp_path = file.string() + ".XXXXXX";
    Fd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    const auto discard = [&temp_path](std::string error) {
        ::unlink(temp_path.c_str());
        return fail(std::move(error));
    };
    if (::fchmod(fd.get(), 0600) != 0) return discard(os_error_text(errno));
    std::string_view rest = value;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return discard(os_error_text(errno));
        if (n == 0) return discard("failed to write whole buffer");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The content is flushed and closed before the final name exists, so a process that finds the
    // file does not read a half-written secret.
    if (::fsync(fd.get()) != 0) return discard(os_error_text(errno));
    if (::close(fd.release()) != 0) return discard(os_error_text(errno));

    // link() never replaces: when another process made the file first, its
    // secret wins and ours is dropped.
    const int linked = ::link(temp_path.c_str(), file.c_str());
    const int link_error = errno;
    ::unlink(temp_path.c_str());
    if (linked != 0 && link_error != EEXIST) return fail(os_error_text(link_error));
    // Syncing the directory makes the new name itself durable; a failure here is ignored, since
    // the secret is already in place.
    if (linked == 0) {
        Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) ::fsync(dir.get());
        return value;
    }
    auto existing = read_secret_file(file);
    if (!existing) return fail(existing.error());
    // The file that won was removed again before it could be read.
    if (!existing.value()) return fail(os_error_text(ENOENT));
    return std::move(*existing.value());
}

}  // namespace murenta::protection_store
