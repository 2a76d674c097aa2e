/*
 * Keeps transcriptions, dictionary words and substitutions in one SQLite file and gives them back
 * as rows, counts or totals. Opening makes the private directory and file, connects, creates the
 * tables and probes whether a write would be stored; a failed probe is remembered but does not
 * fail the opening. Reads prepare a statement on the current connection, bind its parameters, step
 * it and check each column's type. Writes go through one wrapper that, when they fail on a
 * read-only connection, tries to swap in a writable one and runs them once more.
 */
#include "db/db.h"

#include <sqlite3.h>

#include <system_error>
#include <type_traits>
#include <utility>

#include "core/os_error.h"
#include "db/private_files.h"

namespace murenta {
namespace {

// Run on every start; the database keeps these texts as the tables' definitions.
constexpr const char* schema_batch =
    "CREATE TABLE IF NOT EXISTS transcriptions (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                text TEXT NOT NULL,\n"
    "                duration_secs REAL NOT NULL,\n"
    "                language TEXT NOT NULL,\n"
    "                model TEXT NOT NULL,\n"
    "                favorite INTEGER NOT NULL DEFAULT 0,\n"
    "                created_at TEXT NOT NULL\n"
    "            );\n"
    "            CREATE TABLE IF NOT EXISTS dictionary (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                word TEXT NOT NULL UNIQUE,\n"
    "                created_at TEXT NOT NULL\n"
    "            );\n"
    "            CREATE TABLE IF NOT EXISTS substitutions (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                from_text TEXT NOT NULL UNIQUE,\n"
    "                to_text TEXT NOT NULL,\n"
    "                created_at TEXT NOT NULL\n"
    "            );";

// The parameter numbers are the ones insert_row binds. A new row starts as not favorite, by the
// constant 0.
constexpr const char* insert_transcription_sql =
    "INSERT INTO transcriptions (text, duration_secs, language, model, favorite, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, 0, ?5)";

// read_entries reads these columns by position, 0 for id to 6 for created_at, so a change to the
// list or its order must be made there too.
constexpr const char* history_base_sql =
    "SELECT id, text, duration_secs, language, model, favorite, created_at FROM transcriptions";

// Words are counted as spaces plus one: "a b c" has length 5, or 3 without its spaces, so 5 - 3 +
// 1 = 3. SUM over no rows is NULL, which the checked column reads refuse; COALESCE turns it into
// 0.
constexpr const char* day_stats_sql =
    "SELECT COUNT(*),\n"
    "                        COALESCE(SUM((LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1)), 0),\n"
    "                        COALESCE(SUM(duration_secs), 0)\n"
    "                 FROM transcriptions WHERE created_at LIKE ?1";

// NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use one
// connection at the same time. URI makes a name that starts with "file:" special, which is why
// open passes an absolute path. EXRESCODE gives extended result codes, which probe_write masks.
constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

// How long a statement keeps trying for a lock that another connection holds before it fails as
// busy. probe_write sets the wait to 0 for a moment and puts this value back.
constexpr int busy_timeout_ms = 5000;

// Copies the message at once, because a later call on the same connection may replace it. Call it
// straight after the call that failed.
Failure database_failure(sqlite3* connection) { return fail(sqlite3_errmsg(connection)); }

// Names the type for error messages; SQLITE_NULL takes the default branch.
const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// One prepared statement with checked binding, stepping and column reads.
class Statement {
public:
    // The raw statement gets its owner before the result code is looked at, so every return below
    // finalizes it. The length passed includes the terminating zero, which spares SQLite a copy of
    // the text.
    static Result<Statement> prepare(sqlite3* connection, const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
        Statement statement(connection, raw);
        if (rc != SQLITE_OK) return database_failure(connection);
        // Blank or comment-only SQL prepares without an error but gives no statement, and there
        // would be nothing to step.
        if (raw == nullptr) return fail("instrução SQL vazia");
        return statement;
    }

    // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the caller's text may go
    // away before the statement is stepped. day_stats relies on this when it binds a temporary
    // string. Indexes start at 1.
    Result<void> bind_text(int index, std::string_view value) {
        // A null pointer would bind SQL NULL; an empty view must stay an empty text.
        const char* data = value.data() != nullptr ? value.data() : "";
        return checked(sqlite3_bind_text64(statement_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }

    Result<void> bind_int64(int index, std::int64_t value) {
        return checked(sqlite3_bind_int64(statement_.get(), index, value));
    }

    Result<void> bind_double(int index, double value) {
        return checked(sqlite3_bind_double(statement_.get(), index, value));
    }

    // True while a row is ready, false when done.
    Result<bool> step() {
        const int rc = sqlite3_step(statement_.get());
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return database_failure(connection_);
    }

    // Runs a statement that gives no rows.
    Result<void> run() {
        for (;;) {
            auto more = step();
            if (!more) return fail(more.error());
            // more itself tells whether the step worked, *more whether a row came. Mixing the two
            // up would take a finished statement for a failure.
            if (!*more) return {};
        }
    }

    // The type is checked before the value is read, because SQLite would otherwise convert without
    // a word: the text "abc" would come back as 0. NULL is refused as well.
    Result<std::int64_t> integer(int column) const {
        const int type = sqlite3_column_type(statement_.get(), column);
        if (type != SQLITE_INTEGER) return type_failure(column, type, "inteiro");
        return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), column));
    }

    // A REAL column may hold an integer (a sum over no rows gives 0).
    Result<double> real(int column) const {
        const int type = sqlite3_column_type(statement_.get(), column);
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return type_failure(column, type, "número real");
        return sqlite3_column_double(statement_.get(), column);
    }

    Result<std::string> text(int column) const {
        const int type = sqlite3_column_type(statement_.get(), column);
        if (type != SQLITE_TEXT) return type_failure(column, type, "texto");
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
        // Asked for after the text, so that it is the size of the UTF-8 form just returned. With
        // an explicit size, a zero byte inside the text does not cut it short.
        const int size = sqlite3_column_bytes(statement_.get(), column);
        if (data == nullptr) return database_failure(connection_);  // out of memory while converting
        return std::string(data, static_cast<std::size_t>(size));
    }

private:
    Statement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}

    // Turns the result code of a bind into a Result, taking the message before anything else runs
    // on the connection.
    Result<void> checked(int rc) const {
        if (rc != SQLITE_OK) return database_failure(connection_);
        return {};
    }

    // A NULL in the text column read by text() gives "valor NULL na coluna text não pode ser lido
    // como texto".
    Failure type_failure(int column, int type, const char* wanted) const {
        const char* name = sqlite3_column_name(statement_.get(), column);
        return fail(std::string("valor ") + storage_class_name(type) + " na coluna " + (name ? name : "?") +
                    " não pode ser lido como " + wanted);
    }

    // Borrowed, not owned: a Statement must be gone before its connection is closed or replaced.
    sqlite3* connection_;
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_;
};

// Runs each statement of a batch in turn; stops at the first failure.
Result<void> run_batch(sqlite3* connection, const char* batch) {
    // Each prepare compiles one statement and sets tail to what follows it. The next one is
    // compiled after the previous one has run, so it can use what that one created.
    const char* rest = batch;
    while (*rest != '\0') {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(connection, rest, -1, &raw, &tail) != SQLITE_OK) return database_failure(connection);
        std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw);
        rest = tail;
        if (raw == nullptr) continue;  // only blanks or comments left
        // Rows are stepped past; what matters is whether the statement ends with SQLITE_DONE.
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return database_failure(connection);
    }
    return {};
}

// Prepares sql, binds one text per parameter in order, and runs it.
Result<void> run_write(sqlite3* connection, const std::string& sql, std::initializer_list<std::string_view> texts) {
    // The number of texts must match the parameters in sql: one too many fails the bind, and one
    // too few leaves a parameter NULL.
    auto statement = Statement::prepare(connection, sql);
    if (!statement) return fail(statement.error());
    int index = 1;
    for (std::string_view text : texts) {
        if (auto bound = statement->bind_text(index++, text); !bound) return bound;
    }
    return statement->run();
}

// Whether a write would be stored: a table is made inside a transaction and
// rolled back, which needs what every write needs (a writable file, a journal
// beside it, room on the disk). A lock held elsewhere is not waited for here:
// it may be gone by the next write, which then waits as usual.
std::optional<std::string> probe_write(sqlite3* connection) {
    // With no wait, a lock held elsewhere gives SQLITE_BUSY at once instead of holding up the
    // opening for as long as busy_timeout_ms.
    sqlite3_busy_timeout(connection, 0);
    const auto run = [connection](const char* sql) { return sqlite3_exec(connection, sql, nullptr, nullptr, nullptr); };
    std::optional<std::string> failure;
    // IMMEDIATE asks for the write lock now; a plain BEGIN would put that off until the first
    // write.
    int rc = run("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = run("CREATE TABLE murenta_write_probe (x)");
    // The low byte of an extended code is its primary code, so every kind of busy is let through:
    // 517 & 0xff is 5, SQLITE_BUSY. The message is copied here because the ROLLBACK below could
    // replace it.
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) failure = sqlite3_errmsg(connection);
    // Autocommit is off only while a transaction is open. If BEGIN failed, or SQLite has already
    // rolled back by itself, there is nothing to undo.
    if (!sqlite3_get_autocommit(connection)) (void)run("ROLLBACK");
    sqlite3_busy_timeout(connection, busy_timeout_ms);
    return failure;
}

}  // namespace

// Nothing while no failure is noted; otherwise the noted reason after a fixed Portuguese opening,
// ready to show to the user.
std::optional<std::string> history_write_warning(const Db& db) {
    const auto& failure = db.history_write_failure();
    if (!failure) return std::nullopt;
    return "o histórico não pode ser salvo: " + *failure;
}

void Db::ConnectionCloser::operator()(sqlite3* connection) const { sqlite3_close(connection); }

Db::Db(Connection connection, std::filesystem::path file, WallClock clock)
    : connection_(std::move(connection)), file_(std::move(file)), clock_(std::move(clock)) {}

// The order counts: the directory must exist before the file, and the file must have its private
// mode before SQLite opens it. The probe comes last because it needs the finished connection. An
// empty clock means the system's.
Result<Db> Db::open(const std::filesystem::path& data_dir, WallClock clock) {
    if (!clock) clock = system_now;
    if (auto created = create_private_directories(data_dir); !created) return fail(created.error());

    // An absolute path never starts with "file:", so SQLite cannot take a
    // directory name for a URI with options of its own.
    std::error_code error;
    const std::filesystem::path file = std::filesystem::absolute(data_dir / "murenta.db", error);
    if (error) return fail(os_error_text(error.value()));
    // connect passes the path as a C string, which would end at a zero byte and name another file.
    if (file.native().find('\0') != std::string::npos) return fail("caminho do banco de dados inválido");

    // Made by us first so that it never exists with the umask's default mode;
    // when this fails, SQLite's own open below reports why.
    (void)create_private_file_if_missing(file);

    auto connection = connect(file);
    if (!connection) return fail(connection.error());
    Db db(std::move(*connection), file, std::move(clock));
    // A failed probe still gives a usable Db, so that what is already stored can be read; the
    // reason is kept for a warning.
    db.write_failure_ = probe_write(db.connection_.get());
    return db;
}

// Used by open and again by reconnect_if_writable, so each connection gets the same flags, busy
// wait and tables.
Result<Db::Connection> Db::connect(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, open_flags, nullptr);
    // SQLite can hand back a handle even when opening fails. Owning it before the check closes it
    // on that path too, after its message has been copied.
    Connection connection(raw);
    if (rc != SQLITE_OK) return fail(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return database_failure(raw);
    if (auto schema = run_batch(raw, schema_batch); !schema) return fail(schema.error());
    return connection;
}

// SQLite opens a file that it cannot write read-only, silently, and such a
// connection never writes again: a file that was immutable at start would
// stay unsaved until a restart. A new connection sees the file as it is now.
bool Db::reconnect_if_writable() {
    // 1 means read-only. On a writable connection the write failed for some other reason, which a
    // new connection is not expected to cure, so nothing is replaced.
    if (sqlite3_db_readonly(connection_.get(), "main") != 1) return false;
    auto fresh = connect(file_);
    // A new connection that is read-only as well is dropped here, and the old one stays in use.
    if (!fresh || sqlite3_db_readonly(fresh->get(), "main") != 0) return false;
    // The assignment closes the old connection, so no Statement on it may be alive. The callers'
    // statements live inside the lambda given to write() and are gone by now.
    connection_ = std::move(*fresh);
    return true;
}

// Runs the write and, if it fails and a writable connection could be swapped in, runs it a second
// time. The callable must therefore prepare its statement and read connection_ inside its own
// body; a statement made outside would belong to the closed connection. If the second run fails,
// its reason is the one returned.
template <typename Write>
std::invoke_result_t<Write&> Db::write(Write&& statement) {
    auto done = statement();
    if (done || !reconnect_if_writable()) return done;
    return statement();
}

Result<std::string> Db::now_stamp() const { return local_time_stamp(clock_()); }

// The outcome of each insert replaces what the probe or an earlier insert noted: a success clears
// the failure, and a failure stores the newest reason. The other writes leave the note alone.
Result<std::int64_t> Db::insert_transcription(std::string_view text, float duration_secs, std::string_view language,
                                              std::string_view model) {
    auto id = write([&] { return insert_row(text, duration_secs, language, model); });
    if (id)
        write_failure_.reset();
    else
        write_failure_ = id.error();
    return id;
}

Result<std::int64_t> Db::insert_row(std::string_view text, float duration_secs, std::string_view language,
                                    std::string_view model) {
    // The stamp is taken inside the attempt, so a second run after a reconnect gets a new one.
    auto stamp = now_stamp();
    if (!stamp) return fail(stamp.error());
    auto statement = Statement::prepare(connection_.get(), insert_transcription_sql);
    if (!statement) return fail(statement.error());
    // The stored duration is the float's exact double value (2.7f gives 2.700000047683716).
    if (auto bound = statement->bind_text(1, text); !bound) return fail(bound.error());
    if (auto bound = statement->bind_double(2, static_cast<double>(duration_secs)); !bound) return fail(bound.error());
    if (auto bound = statement->bind_text(3, language); !bound) return fail(bound.error());
    if (auto bound = statement->bind_text(4, model); !bound) return fail(bound.error());
    if (auto bound = statement->bind_text(5, *stamp); !bound) return fail(bound.error());
    if (auto done = statement->run(); !done) return fail(done.error());
    // SQLite keeps this id per connection, so inserts made through other connections do not change
    // it. It must be read before anything else is inserted on this one.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(connection_.get()));
}

namespace {

// The conditions of a history listing, as " WHERE ..." or nothing; the search
// pattern is its one parameter when it is there.
struct HistoryFilter {
    // Holds fixed SQL text only. The words searched for go into pattern and are bound, so a quote
    // in them cannot end the SQL string.
    std::string where;
    std::optional<std::string> pattern;
};

// A missing search and an empty one both mean no text condition. With favorites_only and the
// search "casa", where becomes " WHERE favorite = 1 AND text LIKE ?" and pattern "%casa%".
// list_history and count_history share this, so a count matches its listing.
HistoryFilter history_filter(std::optional<std::string_view> search, bool favorites_only) {
    const bool searching = search.has_value() && !search->empty();
    HistoryFilter filter;
    if (favorites_only || searching) {
        filter.where = " WHERE ";
        if (favorites_only) filter.where += "favorite = 1";
        if (favorites_only && searching) filter.where += " AND ";
        if (searching) filter.where += "text LIKE ?";
    }
    if (searching) {
        std::string pattern;
        pattern.reserve(search->size() + 2);
        pattern.append("%").append(*search).append("%");
        filter.pattern = std::move(pattern);
    }
    return filter;
}

// The rows of a statement over history_base_sql's columns.
Result<std::vector<HistoryEntry>> read_entries(Statement& statement) {
    // One unreadable column or failed step fails the whole call; the rows read so far are dropped
    // rather than returned as a short list.
    std::vector<HistoryEntry> entries;
    for (;;) {
        auto row = statement.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto id = statement.integer(0);
        if (!id) return fail(id.error());
        auto text = statement.text(1);
        if (!text) return fail(text.error());
        auto duration = statement.real(2);
        if (!duration) return fail(duration.error());
        auto language = statement.text(3);
        if (!language) return fail(language.error());
        auto model = statement.text(4);
        if (!model) return fail(model.error());
        auto favorite = statement.integer(5);
        if (!favorite) return fail(favorite.error());
        auto created_at = statement.text(6);
        if (!created_at) return fail(created_at.error());
        // insert_row stored the float widened to a double, so narrowing it again gives back the
        // same float.
        entries.push_back(HistoryEntry{*id, std::move(*text), static_cast<float>(*duration), std::move(*language),
                                       std::move(*model), *favorite != 0, std::move(*created_at)});
    }
    return entries;
}

}  // namespace

// Newest first: ids grow with each insert. A window with limit 20 and offset 40 skips the 40
// newest matches and gives the next 20 at most; without a window every match is returned.
Result<std::vector<HistoryEntry>> Db::list_history(std::optional<std::string_view> search, bool favorites_only,
                                                   std::optional<HistoryWindow> window) {
    const HistoryFilter filter = history_filter(search, favorites_only);
    std::string sql = history_base_sql;
    sql += filter.where;
    sql += " ORDER BY id DESC";
    if (window) sql += " LIMIT ? OFFSET ?";

    auto statement = Statement::prepare(connection_.get(), sql);
    if (!statement) return fail(statement.error());
    // Plain ? parameters are numbered as they appear in the SQL. With a search, the pattern is 1,
    // the limit 2 and the offset 3; without one, the limit is 1 and the offset 2. The binds must
    // follow that order.
    int parameter = 1;
    if (filter.pattern) {
        if (auto bound = statement->bind_text(parameter++, *filter.pattern); !bound) return fail(bound.error());
    }
    if (window) {
        if (auto bound = statement->bind_int64(parameter++, window->limit); !bound) return fail(bound.error());
        if (auto bound = statement->bind_int64(parameter++, window->offset); !bound) return fail(bound.error());
    }

    return read_entries(*statement);
}

// Pages by id instead of by offset: with before_id 40 and limit 20 it gives the 20 newest rows
// below id 40. Passing the last id of one page gives the next, and rows added meanwhile do not
// shift it. Without before_id it starts at the newest row.
Result<std::vector<HistoryEntry>> Db::history_before(std::optional<std::int64_t> before_id, std::int64_t limit) {
    std::string sql = history_base_sql;
    if (before_id) sql += " WHERE id < ?2";
    // The explicit numbers keep the limit at 1 whether or not the id condition is there, although
    // it stands later in the text.
    sql += " ORDER BY id DESC LIMIT ?1";
    auto statement = Statement::prepare(connection_.get(), sql);
    if (!statement) return fail(statement.error());
    if (auto bound = statement->bind_int64(1, limit); !bound) return fail(bound.error());
    if (before_id) {
        if (auto bound = statement->bind_int64(2, *before_id); !bound) return fail(bound.error());
    }
    return read_entries(*statement);
}

// The filter has at most one parameter, the pattern, so that is number 1 here.
Result<std::int64_t> Db::count_history(std::optional<std::string_view> search, bool favorites_only) {
    const HistoryFilter filter = history_filter(search, favorites_only);
    auto statement = Statement::prepare(connection_.get(), "SELECT COUNT(*) FROM transcriptions" + filter.where);
    if (!statement) return fail(statement.error());
    if (filter.pattern) {
        if (auto bound = statement->bind_text(1, *filter.pattern); !bound) return fail(bound.error());
    }
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::int64_t{0};
    return statement->integer(0);
}

// Three outcomes: a failure, an empty optional when no row has this id, or the flag. Callers must
// check the Result before they look into the optional.
Result<std::optional<bool>> Db::favorite_of(std::int64_t id) {
    auto statement = Statement::prepare(connection_.get(), "SELECT favorite FROM transcriptions WHERE id = ?1");
    if (!statement) return fail(statement.error());
    if (auto bound = statement->bind_int64(1, id); !bound) return fail(bound.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<bool>{};
    auto favorite = statement->integer(0);
    if (!favorite) return fail(favorite.error());
    return std::optional<bool>(*favorite != 0);
}

// An id that matches no row is not a failure: the statement runs to its end and changes nothing.
// The same holds for set_favorite and delete_transcription.
Result<void> Db::update_text(std::int64_t id, std::string_view text) {
    // The return type is spelled out because the branches return different types, a Failure and a
    // Result<void>, and a lambda cannot deduce one from them.
    return write([&]() -> Result<void> {
        auto statement = Statement::prepare(connection_.get(), "UPDATE transcriptions SET text = ?1 WHERE id = ?2");
        if (!statement) return fail(statement.error());
        if (auto bound = statement->bind_text(1, text); !bound) return bound;
        if (auto bound = statement->bind_int64(2, id); !bound) return bound;
        return statement->run();
    });
}

Result<void> Db::set_favorite(std::int64_t id, bool favorite) {
    return write([&]() -> Result<void> {
        auto statement = Statement::prepare(connection_.get(), "UPDATE transcriptions SET favorite = ?1 WHERE id = ?2");
        if (!statement) return fail(statement.error());
        if (auto bound = statement->bind_int64(1, favorite ? 1 : 0); !bound) return bound;
        if (auto bound = statement->bind_int64(2, id); !bound) return bound;
        return statement->run();
    });
}

Result<void> Db::delete_transcription(std::int64_t id) {
    return write([&]() -> Result<void> {
        auto statement = Statement::prepare(connection_.get(), "DELETE FROM transcriptions WHERE id = ?1");
        if (!statement) return fail(statement.error());
        if (auto bound = statement->bind_int64(1, id); !bound) return bound;
        return statement->run();
    });
}

Result<DayStats> Db::day_stats() {
    auto today = local_date(clock_());
    if (!today) return fail(today.error());
    auto statement = Statement::prepare(connection_.get(), day_stats_sql);
    if (!statement) return fail(statement.error());
    // Matches the stamps that begin with today's local date, whatever follows it. The temporary
    // string may go after the bind, since SQLite has copied it.
    if (auto bound = statement->bind_text(1, *today + "%"); !bound) return fail(bound.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    // An aggregate without GROUP BY gives one row even when nothing matches, so a day without
    // transcriptions comes back as zeros and does not end here.
    if (!*row) return fail("a consulta das estatísticas não devolveu nenhuma linha");
    auto count = statement->integer(0);
    if (!count) return fail(count.error());
    auto words = statement->integer(1);
    if (!words) return fail(words.error());
    auto seconds = statement->real(2);
    if (!seconds) return fail(seconds.error());
    return DayStats{*count, *words, *seconds};
}

// The order is SQLite's default comparison by bytes, so "Zebra" comes before "abelha", and
// accented initials come after z.
Result<std::vector<std::string>> Db::list_dictionary() {
    auto statement = Statement::prepare(connection_.get(), "SELECT word FROM dictionary ORDER BY word");
    if (!statement) return fail(statement.error());
    std::vector<std::string> words;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto word = statement->text(0);
        if (!word) return fail(word.error());
        words.push_back(std::move(*word));
    }
    return words;
}

// A word that is already there counts as success and keeps its first created_at, because OR IGNORE
// skips the row that breaks UNIQUE. The comparison is by bytes, so "Casa" and "casa" are two
// words.
Result<void> Db::add_word(std::string_view word) {
    return write([&]() -> Result<void> {
        auto stamp = now_stamp();
        if (!stamp) return fail(stamp.error());
        return run_write(connection_.get(), "INSERT OR IGNORE INTO dictionary (word, created_at) VALUES (?1, ?2)",
                         {word, *stamp});
    });
}

// Matches the word exactly, case included; removing one that is not there succeeds.
Result<void> Db::remove_word(std::string_view word) {
    return write([&]() -> Result<void> {
        return run_write(connection_.get(), "DELETE FROM dictionary WHERE word = ?1", {word});
    });
}

// Pairs come back in the order they were added, by growing id.
Result<std::vector<Substitution>> Db::list_substitutions() {
    auto statement = Statement::prepare(connection_.get(), "SELECT from_text, to_text FROM substitutions ORDER BY id");
    if (!statement) return fail(statement.error());
    std::vector<Substitution> pairs;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto from = statement->text(0);
        if (!from) return fail(from.error());
        auto to = statement->text(1);
        if (!to) return fail(to.error());
        pairs.push_back(Substitution{std::move(*from), std::move(*to)});
    }
    return pairs;
}

// The first pair for a from text stays: adding "vc" to "você" and then "vc" to "voce" leaves
// "você" and reports success both times. To change a pair, remove it first; the new one then goes
// to the end of the list.
Result<void> Db::add_substitution(std::string_view from, std::string_view to) {
    return write([&]() -> Result<void> {
        auto stamp = now_stamp();
        if (!stamp) return fail(stamp.error());
        return run_write(connection_.get(),
                         "INSERT OR IGNORE INTO substitutions (from_text, to_text, created_at) VALUES (?1, ?2, ?3)",
                         {from, to, *stamp});
    });
}

Result<void> Db::remove_substitution(std::string_view from) {
    return write([&]() -> Result<void> {
        return run_write(connection_.get(), "DELETE FROM substitutions WHERE from_text = ?1", {from});
    });
}

}  // namespace murenta
