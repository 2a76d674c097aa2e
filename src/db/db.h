// The history database: one SQLite connection to murenta.db in the data
// directory, holding the dictations, the user dictionary and the substitutions.
//
// Db has no lock of its own and the connection is opened without SQLite's
// per-connection mutex: every call must be made while the caller holds the
// mutex that guards the shared Db. Any thread may call, one at a time. Every
// call blocks on file I/O, and for up to 5 s when another process holds a lock
// on the file. Failures carry SQLite's own message unchanged. A write that
// fails because the file was opened read-only (it could not be written then)
// opens the file again when it can be written now, and is made there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "db/local_time.h"
#include "db/types.h"

struct sqlite3;

namespace murenta {

class Db {
public:
    // Creates data_dir (missing parents too, mode 0700), creates murenta.db in
    // it with mode 0600 when missing, opens it and makes sure the three tables
    // exist. clock gives "now" for the stored time stamps and today's date.
    static Result<Db> open(const std::filesystem::path& data_dir, WallClock clock = system_now);

    Db(Db&&) noexcept = default;
    Db& operator=(Db&&) noexcept = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() = default;

    // Why new entries cannot be stored, in SQLite's words; none when they
    // can. Found at open by a write that is rolled back at once (a lock that
    // another process holds then is not waited for and tells nothing), then
    // kept by insert_transcription: a failure sets it, a success clears it.
    const std::optional<std::string>& history_write_failure() const { return write_failure_; }

    // Stores a new entry (not a favourite, stamped now); returns its id.
    // Ids grow and are never reused.
    Result<std::int64_t> insert_transcription(std::string_view text, float duration_secs, std::string_view language,
                                              std::string_view model);

    // Newest first. An absent or empty search adds no condition; otherwise the
    // search is matched with LIKE as given ("%" and "_" act as wildcards,
    // ASCII letters ignore case).
    // With a window, only `limit` entries after the first `offset` of that
    // list (SQLite's LIMIT and OFFSET: a negative limit is no limit, a
    // negative offset none), so that a page reads a long history in slices.
    Result<std::vector<HistoryEntry>> list_history(std::optional<std::string_view> search, bool favorites_only,
                                                   std::optional<HistoryWindow> window = std::nullopt);
    // At most `limit` entries older than the entry `before_id` (all when
    // absent), newest first: the whole history read in slices that stay
    // right while entries come and go between them.
    Result<std::vector<HistoryEntry>> history_before(std::optional<std::int64_t> before_id, std::int64_t limit);
    // How many entries list_history would give without a window.
    Result<std::int64_t> count_history(std::optional<std::string_view> search, bool favorites_only);
    // The favourite flag of one entry; nothing when no entry has that id.
    Result<std::optional<bool>> favorite_of(std::int64_t id);

    // Writes to an id, word or from text that does not exist succeed and change nothing.
    Result<void> update_text(std::int64_t id, std::string_view text);
    Result<void> set_favorite(std::int64_t id, bool favorite);
    Result<void> delete_transcription(std::int64_t id);

    // Count, words (blanks + 1 per entry) and seconds of today's local date.
    Result<DayStats> day_stats();

    // Words in byte order of their UTF-8 text.
    Result<std::vector<std::string>> list_dictionary();
    // A word already present (byte for byte) is left as it is.
    Result<void> add_word(std::string_view word);
    Result<void> remove_word(std::string_view word);

    // In the order of addition.
    Result<std::vector<Substitution>> list_substitutions();
    // A from text already present keeps its former replacement.
    Result<void> add_substitution(std::string_view from, std::string_view to);
    Result<void> remove_substitution(std::string_view from);

private:
    struct ConnectionCloser {
        void operator()(sqlite3* connection) const;
    };
    using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

    Db(Connection connection, std::filesystem::path file, WallClock clock);

    // A connection to `file` with the busy timeout set and the tables in place.
    static Result<Connection> connect(const std::filesystem::path& file);
    // When the connection is read-only and the file can be written now,
    // replaces it with a writable one; true when it did.
    bool reconnect_if_writable();
    // Runs a write; when it fails on a read-only connection that could be
    // replaced by a writable one, runs it once more there.
    template <typename Write>
    std::invoke_result_t<Write&> write(Write&& statement);

    Result<std::string> now_stamp() const;
    Result<std::int64_t> insert_row(std::string_view text, float duration_secs, std::string_view language,
                                    std::string_view model);

    Connection connection_;
    std::filesystem::path file_;
    WallClock clock_;
    std::optional<std::string> write_failure_;
};

// "o histórico não pode ser salvo: " and the database's text, when the
// history cannot be written; for the log and the pages.
std::optional<std::string> history_write_warning(const Db& db);

}  // namespace murenta
