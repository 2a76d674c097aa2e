/*
 * Runs the database layer on real SQLite files in a temporary directory and checks what it stores,
 * lists, counts and refuses. The fixture opens each Db with a clock that reads now_, so a test can
 * change the time between two calls on one Db. Results pass through ok(), which records an error
 * as a test failure, while RawConnection opens the same file separately to see stored values or
 * plant ones the Db methods would not write. Tests of persistence close the first Db in an inner
 * scope before reopening the file. Expected history lists run from the highest id down.
 */
#include "db/local_instant.h"
#include "db/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/system_text.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Rows = std::vector<std::vector<std::string>>;

// Unwraps a result that should have succeeded. The check is not fatal, so value() is called even
// after a failure; tests that expect an error therefore look at the Result directly instead of
// coming through here.
template <typename T>
T ok(Result<T> result) {
    EXPECT_TRUE(result.ok()) << result.error();
    return std::move(result).value();
}

// Being no template, this overload wins for Result<void>, which has no value to hand back.
void ok(Result<void> result) { EXPECT_TRUE(result.ok()) << result.error(); }

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
    // so a plain 0700 also shows that none of those three is set.
    return info.st_mode & 07777;
}

// A second, independent connection to look at (or tamper with) the file.
class RawConnection {
public:
    // The create flag lets a test make the file itself before any Db has opened it, but the
    // directory must already exist.
    explicit RawConnection(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
    }
    ~RawConnection() { sqlite3_close(connection_); }
    // The destructor closes the handle, so a copy would close the same connection twice.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message ? message : "");
        // SQLite allocates the message, so it must go back through sqlite3_free, which accepts the
        // null left by a successful call.
        sqlite3_free(message);
    }

    // Reads each column as text whatever its stored type, so an integer id of 1 comes back as "1".
    // SQL NULL becomes "<null>" to keep it apart from an empty string.
    Rows query(const std::string& sql) {
        Rows rows;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                // The pointer is good only until the next step or finalize, hence the copy into a
                // string below.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                row.emplace_back(text ? text : "<null>");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return rows;
    }

    double real(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        // The storage class is checked before the value is read, because sqlite3_column_double
        // would quietly convert an integer or a text.
        EXPECT_EQ(sqlite3_column_type(statement, 0), SQLITE_FLOAT);
        const double value = sqlite3_column_double(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* connection_ = nullptr;
};

// Each test gets a new fixture, and so its own directory and a clock that starts at the same
// instant.
class DbTest : public ::testing::Test {
protected:
    std::filesystem::path data_dir() const { return temp_.path() / "com.murenta.app"; }
    std::filesystem::path db_file() const { return data_dir() / "murenta.db"; }

    Db open_db() { return open_db_in(data_dir()); }
    Db open_db_in(const std::filesystem::path& dir) {
        // The clock captures the fixture and reads now_ at each call, so an assignment to now_
        // takes effect on a Db already open. A Db must not outlive the fixture; as a local of the
        // test body it does not.
        return ok(Db::open(dir, [this] { return now_; }));
    }

    // Keeps the order in which the entries were listed, so comparing ids checks the sorting as
    // well as the selection.
    std::vector<std::int64_t> ids(Db& db, std::optional<std::string_view> search, bool favorites_only) {
        std::vector<std::int64_t> found;
        for (const auto& entry : ok(db.list_history(search, favorites_only))) found.push_back(entry.id);
        return found;
    }

    testing::TempDir temp_;
    std::time_t now_ = local_instant(2026, 3, 14, 10, 30, 0);
};

TEST_F(DbTest, NewDatabaseIsEmpty) {
    Db db = open_db();
    EXPECT_TRUE(ok(db.list_history(std::nullopt, false)).empty());
    EXPECT_TRUE(ok(db.list_history(std::nullopt, true)).empty());
    EXPECT_TRUE(ok(db.list_dictionary()).empty());
    EXPECT_TRUE(ok(db.list_substitutions()).empty());
    EXPECT_EQ(ok(db.day_stats()), (DayStats{0, 0, 0.0}));
}

TEST_F(DbTest, CreatesMissingDirectoriesAndFilePrivately) {
    const auto dir = temp_.path() / "roaming" / "nested" / "com.murenta.app";
    // Read before the open, to compare afterwards: only the levels that open has to create get
    // 0700, and the one that was there stays as it was.
    const unsigned base_mode = mode_of(temp_.path());
    Db db = open_db_in(dir);
    EXPECT_EQ(mode_of(temp_.path() / "roaming"), 0700u);
    EXPECT_EQ(mode_of(temp_.path() / "roaming" / "nested"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "murenta.db"), 0600u);
    EXPECT_EQ(mode_of(temp_.path()), base_mode) << "an existing directory keeps its mode";
}

TEST_F(DbTest, SchemaIsTheThreeTablesAsWritten) {
    { Db db = open_db(); }
    RawConnection raw(db_file());
    // AUTOINCREMENT makes SQLite add its own sqlite_sequence table, which the name filter leaves
    // out. Ordering by rowid gives the order of creation.
    const Rows tables = raw.query(
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    // SQLite keeps the column list of a CREATE TABLE with its spacing, so the 16 blanks before
    // each column and the 12 before the closing bracket are part of the comparison.
    const std::string indent(16, ' ');
    const std::string close = std::string(12, ' ') + ")";
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0][0], "transcriptions");
    EXPECT_EQ(tables[0][1], "CREATE TABLE transcriptions (\n" + indent + "id INTEGER PRIMARY KEY AUTOINCREMENT,\n" +
                                indent + "text TEXT NOT NULL,\n" + indent + "duration_secs REAL NOT NULL,\n" +
                                indent + "language TEXT NOT NULL,\n" + indent + "model TEXT NOT NULL,\n" + indent +
                                "favorite INTEGER NOT NULL DEFAULT 0,\n" + indent + "created_at TEXT NOT NULL\n" +
                                close);
    EXPECT_EQ(tables[1][0], "dictionary");
    EXPECT_EQ(tables[1][1], "CREATE TABLE dictionary (\n" + indent + "id INTEGER PRIMARY KEY AUTOINCREMENT,\n" +
                                indent + "word TEXT NOT NULL UNIQUE,\n" + indent + "created_at TEXT NOT NULL\n" +
                                close);
    EXPECT_EQ(tables[2][0], "substitutions");
    EXPECT_EQ(tables[2][1], "CREATE TABLE substitutions (\n" + indent + "id INTEGER PRIMARY KEY AUTOINCREMENT,\n" +
                                indent + "from_text TEXT NOT NULL UNIQUE,\n" + indent + "to_text TEXT NOT NULL,\n" +
                                indent + "created_at TEXT NOT NULL\n" + close);
}

TEST_F(DbTest, ReopeningKeepsEverything) {
    {
        Db db = open_db();
        ok(db.insert_transcription("primeira", 1.5f, "pt", "base-q5_1"));
        ok(db.add_word("Murenta"));
        ok(db.add_substitution("vírgula", ","));
    }
    Db db = open_db();
    const auto history = ok(db.list_history(std::nullopt, false));
    ASSERT_EQ(history.size(), 1u);
    // The time is the fixture's clock written as local time, and 1.5f is exact in binary, so whole
    // entries can be compared.
    EXPECT_EQ(history[0], (HistoryEntry{1, "primeira", 1.5f, "pt", "base-q5_1", false, "2026-03-14 10:30:00"}));
    EXPECT_THAT(ok(db.list_dictionary()), ElementsAre("Murenta"));
    EXPECT_THAT(ok(db.list_substitutions()), ElementsAre(Substitution{"vírgula", ","}));
}

TEST_F(DbTest, SearchFollowsLikeWithTheTextAsGiven) {
    Db db = open_db();
    const std::vector<std::string> texts = {"abc def", "ABC",        "nada",   "é isso",
                                            "É assim", "100% certo", "a_b",    ""};
    // Ids follow the list, from 1 for "abc def" to 8 for the empty text. All eight get the same
    // clock time, so the time alone could not produce the expected order.
    for (const auto& text : texts) ok(db.insert_transcription(text, 1.0f, "pt", "base-q5_1"));

    struct Case {
        std::optional<std::string> search;
        std::vector<std::int64_t> expected;
    };
    // The search matches anywhere in the text. For example, "%" also finds the empty text with id
    // 8, while "_" needs at least one character and so leaves out just that one.
    const std::vector<Case> cases = {
        {std::nullopt, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"", {8, 7, 6, 5, 4, 3, 2, 1}},               // empty adds no condition
        {" ", {6, 5, 4, 1}},                          // not trimmed: a lone blank is a search
        {"%", {8, 7, 6, 5, 4, 3, 2, 1}},              // the user's % is a wildcard
        {"_", {7, 6, 5, 4, 3, 2, 1}},                 // any one character
        {"abc", {2, 1}},                              // ASCII letters ignore case
        {"ABC", {2, 1}},
        {"é", {4}},                                   // accented letters do not
        {"É", {5}},
        {"0% c", {6}},
        {"x' OR '1'='1", {}},                         // bound, never spliced
        {"'); DROP TABLE transcriptions; --", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search ? "\"" + *c.search + "\"" : "no search");
        std::optional<std::string_view> search;
        // The view points into the string held by the case, which lives until the loop is over.
        if (c.search) search = *c.search;
        EXPECT_EQ(ids(db, search, false), c.expected);
    }
    // Had the DROP TABLE search run as SQL, this read would fail or come back short.
    EXPECT_EQ(ok(db.list_history(std::nullopt, false)).size(), texts.size()) << "the table is intact";
}

// Ids 1, 2 and 4 match "abc" and ids 1 and 3 end up as favourites, so both conditions together
// leave 1. Id 4 was marked and unmarked again, which shows that the flag can be cleared.
TEST_F(DbTest, FavouritesOnlyCombinesWithSearch) {
    Db db = open_db();
    for (const char* text : {"abc def", "ABC", "nada", "abc"}) ok(db.insert_transcription(text, 1.0f, "pt", "m"));
    ok(db.set_favorite(1, true));
    ok(db.set_favorite(3, true));
    ok(db.set_favorite(4, true));
    ok(db.set_favorite(4, false));
    EXPECT_EQ(ids(db, std::nullopt, true), (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(ids(db, "abc", true), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(ids(db, "", true), (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(ids(db, "zzz", true), (std::vector<std::int64_t>{}));
}

TEST_F(DbTest, AnyNonZeroFavoriteReadsTrue) {
    {
        Db db = open_db();
        ok(db.insert_transcription("um", 1.0f, "pt", "m"));
        ok(db.insert_transcription("dois", 1.0f, "pt", "m"));
    }
    // set_favorite takes a bool, so a 7 has to be planted from outside. The temporary connection
    // closes at the end of the statement, before the file is opened again.
    RawConnection(db_file()).exec("UPDATE transcriptions SET favorite = 7 WHERE id = 1");
    Db db = open_db();
    const auto history = ok(db.list_history(std::nullopt, false));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_FALSE(history[0].favorite);
    // The newest entry comes first, so id 1, the changed row, is at index 1.
    EXPECT_TRUE(history[1].favorite);
}

// The count is the number of U+0020 characters plus one: "duas  palavras" has two and counts 3,
// and a lone blank counts 2. Tabs, newlines and no-break spaces add nothing.
TEST_F(DbTest, WordCountIsBlanksPlusOne) {
    struct Case {
        std::string text;
        std::int64_t words;
    };
    const std::vector<Case> cases = {
        {"", 1},                  // an empty text still counts one
        {"palavra", 1},
        {"duas palavras", 2},
        {"duas  palavras", 3},    // a double blank adds one
        {"duas\npalavras", 1},    // only U+0020 separates
        {"duas\tpalavras", 1},
        {"duas\u00A0palavras", 1},
        {" ", 2},
        {"olá mundo de novo", 4},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // A directory for each case, because day_stats adds up every entry of the day and earlier
        // cases would otherwise be counted too.
        Db db = open_db_in(temp_.path() / ("case-" + std::to_string(n++)));
        ok(db.insert_transcription(c.text, 2.0f, "pt", "m"));
        EXPECT_EQ(ok(db.day_stats()), (DayStats{1, c.words, 2.0}));
    }
}

TEST_F(DbTest, DayStatsSumTodaysEntries) {
    Db db = open_db();
    ok(db.insert_transcription("bom dia", 1.5f, "pt", "m"));
    ok(db.insert_transcription("tudo bem com você", 2.25f, "pt", "m"));
    // Yesterday's row is written with a date of its own and must stay out of the sums: 2 + 4 = 6
    // words and 1.5 + 2.25 = 3.75 seconds, which binary fractions hold exactly.
    RawConnection(db_file())
        .exec("INSERT INTO transcriptions (text, duration_secs, language, model, created_at) "
              "VALUES ('de ontem', 9.0, 'pt', 'm', '2026-03-13 10:30:00')");
    EXPECT_EQ(ok(db.day_stats()), (DayStats{2, 6, 3.75}));
}

TEST_F(DbTest, EntryAtLastSecondCountsForThatDayOnly) {
    now_ = local_instant(2026, 3, 14, 23, 59, 59);
    Db db = open_db();
    ok(db.insert_transcription("boa noite", 1.5f, "pt", "m"));
    EXPECT_EQ(ok(db.list_history(std::nullopt, false))[0].createdAt, "2026-03-14 23:59:59");
    EXPECT_EQ(ok(db.day_stats()), (DayStats{1, 2, 1.5}));

    // One second later it is another day, and the same open Db must read the clock again at this
    // call instead of keeping the date from when it was opened.
    now_ = local_instant(2026, 3, 15, 0, 0, 0);
    EXPECT_EQ(ok(db.day_stats()), (DayStats{0, 0, 0.0}));
    ok(db.insert_transcription("bom dia", 0.5f, "pt", "m"));
    EXPECT_EQ(ok(db.day_stats()), (DayStats{1, 2, 0.5}));

    now_ = local_instant(2026, 3, 14, 12, 0, 0);  // the stored date decides, not the clock's jumps
    EXPECT_EQ(ok(db.day_stats()), (DayStats{1, 2, 1.5}));
}

// The float is widened to double without rounding, so the column holds 2.700000047683716 and not
// 2.7. Narrowing it gives 2.7f back exactly, while the day's sum stays in double and shows the
// longer value.
TEST_F(DbTest, DurationIsStoredAsTheFloatsExactDouble) {
    {
        Db db = open_db();
        ok(db.insert_transcription("texto", 2.7f, "pt", "m"));
    }
    EXPECT_EQ(RawConnection(db_file()).real("SELECT duration_secs FROM transcriptions"), 2.700000047683716);
    Db db = open_db();
    EXPECT_EQ(ok(db.list_history(std::nullopt, false))[0].durationSecs, 2.7f);
    EXPECT_EQ(ok(db.day_stats()).todaySeconds, 2.700000047683716);
}

// A plain INTEGER PRIMARY KEY takes the highest id present plus one, so after the deletion of 2 it
// would give 2 again. AUTOINCREMENT remembers the highest id ever used, and does so in the file,
// which is why the last insert after reopening gets 4.
TEST_F(DbTest, IdsAreNeverReused) {
    {
        Db db = open_db();
        EXPECT_EQ(ok(db.insert_transcription("um", 1.0f, "pt", "m")), 1);
        EXPECT_EQ(ok(db.insert_transcription("dois", 1.0f, "pt", "m")), 2);
        ok(db.delete_transcription(2));
        EXPECT_EQ(ok(db.insert_transcription("três", 1.0f, "pt", "m")), 3);
        ok(db.delete_transcription(3));
    }
    Db db = open_db();
    EXPECT_EQ(ok(db.insert_transcription("quatro", 1.0f, "pt", "m")), 4);
    EXPECT_EQ(ids(db, std::nullopt, false), (std::vector<std::int64_t>{4, 1}));
}

// In SQL an UPDATE or DELETE that matches no row is no error, and the Db methods pass that on as
// success. A caller cannot learn from the result whether the row was there.
TEST_F(DbTest, WritesToMissingRowsSucceedAndChangeNothing) {
    Db db = open_db();
    ok(db.insert_transcription("um", 1.0f, "pt", "m"));
    const auto before = ok(db.list_history(std::nullopt, false));
    ok(db.update_text(99, "outro"));
    ok(db.set_favorite(99, true));
    ok(db.delete_transcription(99));
    ok(db.remove_word("ausente"));
    ok(db.remove_substitution("ausente"));
    EXPECT_EQ(ok(db.list_history(std::nullopt, false)), before);
}

TEST_F(DbTest, UpdateTextKeepsTheTextUnchanged) {
    Db db = open_db();
    ok(db.insert_transcription("um", 1.0f, "pt", "m"));
    ok(db.update_text(1, "  editado à mão\n"));
    EXPECT_EQ(ok(db.list_history(std::nullopt, false))[0].text, "  editado à mão\n");
}

TEST_F(DbTest, EmptyTextsAreStoredAsEmptyNotNull) {
    Db db = open_db();
    // A default string_view has a null data pointer. SQLite binds a null text pointer as NULL,
    // which the NOT NULL columns would refuse, so the insert has to turn it into an empty text.
    ok(db.insert_transcription(std::string_view{}, 0.0f, std::string_view{}, std::string_view{}));
    const auto history = ok(db.list_history(std::nullopt, false));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "");
    EXPECT_EQ(history[0].language, "");
}

TEST_F(DbTest, TextsWithEmbeddedNulRoundTrip) {
    Db db = open_db();
    // The length is given because the constructor from a plain literal would stop at the NUL after
    // 5 bytes; 5 + 1 + 6 makes 12. Writing and reading must both go by byte length for the rest to
    // survive.
    const std::string text("antes\0depois", 12);
    ok(db.insert_transcription(text, 1.0f, "pt", "m"));
    EXPECT_EQ(ok(db.list_history(std::nullopt, false))[0].text, text);
}

TEST_F(DbTest, DictionaryWordsAreUniqueByteForByte) {
    Db db = open_db();
    ok(db.add_word("Olá"));
    ok(db.add_word("olá"));
    // A repeat succeeds without adding a row, while the lower-case form above counts as another
    // word.
    ok(db.add_word("Olá"));
    EXPECT_THAT(ok(db.list_dictionary()), ElementsAre("Olá", "olá"));
    ok(db.remove_word("olá"));
    EXPECT_THAT(ok(db.list_dictionary()), ElementsAre("Olá"));
}

TEST_F(DbTest, DictionaryIsInByteOrder) {
    Db db = open_db();
    for (const char* word : {"zebra", "água", "Zulu", "abc", "Ábaco"}) ok(db.add_word(word));
    // Upper-case ASCII sorts before lower-case, and accented letters come after both, since their
    // UTF-8 starts with C3: "Ábaco" (C3 81) is before "água" (C3 A1). No language's alphabet is
    // applied.
    EXPECT_THAT(ok(db.list_dictionary()), ElementsAre("Zulu", "abc", "zebra", "Ábaco", "água"));
}

TEST_F(DbTest, AddingAnExistingWordKeepsTheFirstRow) {
    Db db = open_db();
    ok(db.add_word("Murenta"));
    // An hour later, so a row that was replaced or refreshed would show 11:30:00 instead of the
    // first time.
    now_ += 3600;
    ok(db.add_word("Murenta"));
    EXPECT_EQ(RawConnection(db_file()).query("SELECT id, created_at FROM dictionary"),
              (Rows{{"1", "2026-03-14 10:30:00"}}));
}

// The first replacement for a text wins, and a later one is dropped without an error; to change
// it, remove the old one first. "A" is a separate key from "a". The list keeps the order of
// adding, as byte order would put "A" first.
TEST_F(DbTest, ExistingSubstitutionKeepsItsFirstReplacement) {
    Db db = open_db();
    ok(db.add_substitution("a", "b"));
    ok(db.add_substitution("ponto", "."));
    ok(db.add_substitution("a", "c"));
    ok(db.add_substitution("A", "d"));
    EXPECT_THAT(ok(db.list_substitutions()),
                ElementsAre(Substitution{"a", "b"}, Substitution{"ponto", "."}, Substitution{"A", "d"}));
    ok(db.remove_substitution("a"));
    EXPECT_THAT(ok(db.list_substitutions()), ElementsAre(Substitution{"ponto", "."}, Substitution{"A", "d"}));
}

TEST_F(DbTest, FileThatIsNotADatabaseFailsWithSqlitesText) {
    std::filesystem::create_directories(data_dir());
    {
        std::ofstream out(db_file());
        for (int i = 0; i < 64; ++i) out << "isto não é um banco de dados\n";
    }
    // The stream above is closed by its scope, so the text is in the file by now. The error must
    // already come from open, not from the first query.
    auto opened = Db::open(data_dir());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "file is not a database");
}

// Both a path that is itself a file and one that runs through a file give ENOTDIR, in the system's
// wording.
TEST_F(DbTest, DataDirectoryThatIsAFileFailsWithTheSystemsText) {
    std::ofstream(temp_.path() / "plain") << "x";
    auto opened = Db::open(temp_.path() / "plain");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), testing::system_error_text(ENOTDIR));
    auto nested = Db::open(temp_.path() / "plain" / "below");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), testing::system_error_text(ENOTDIR));
}

// In an SQLite URI, mode=memory asks for a database that never reaches the disk. The regular file
// and the row found after reopening show that the name was taken literally.
TEST_F(DbTest, DirectoryNamesAreNeverTakenForUris) {
    const auto dir = temp_.path() / "file:dados?mode=memory";
    {
        Db db = open_db_in(dir);
        ok(db.insert_transcription("no disco", 1.0f, "pt", "m"));
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "murenta.db"));
    Db db = open_db_in(dir);
    EXPECT_EQ(ok(db.list_history(std::nullopt, false)).size(), 1u);
}

// Opening does not check or alter the columns of a table that is already there. A foreign layout
// therefore shows up only at the first read or insert, with SQLite's own message.
TEST_F(DbTest, ExistingTableIsUsedAsItIs) {
    std::filesystem::create_directories(data_dir());
    RawConnection(db_file()).exec("CREATE TABLE transcriptions (id INTEGER PRIMARY KEY, body TEXT)");
    Db db = open_db();
    auto history = db.list_history(std::nullopt, false);
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error(), "no such column: text");
    auto inserted = db.insert_transcription("um", 1.0f, "pt", "m");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "table transcriptions has no column named text");
}

TEST_F(DbTest, UnexpectedStoredTypeFailsTheWholeRead) {
    {
        Db db = open_db();
        ok(db.insert_transcription("bom", 1.0f, "pt", "m"));
    }
    RawConnection raw(db_file());
    // A REAL column keeps a text that it cannot convert, so 'abc' is stored as text. The valid
    // first row does not save the read: one bad row fails the whole list, and the error names the
    // column.
    raw.exec("INSERT INTO transcriptions (text, duration_secs, language, model, created_at) "
             "VALUES ('ruim', 'abc', 'pt', 'm', '2026-03-14 10:30:00')");
    Db db = open_db();
    auto history = db.list_history(std::nullopt, false);
    ASSERT_FALSE(history);
    EXPECT_THAT(history.error(), HasSubstr("duration_secs"));

    // The duration is repaired in the same statement, so the blob in text is the one fault left. A
    // TEXT column stores a blob unconverted.
    raw.exec("UPDATE transcriptions SET duration_secs = 1.0, text = X'00ff' WHERE id = 2");
    history = db.list_history(std::nullopt, false);
    ASSERT_FALSE(history);
    EXPECT_THAT(history.error(), HasSubstr("text"));
}

TEST_F(DbTest, WriteWaitsForAnotherProcessesLock) {
    { Db db = open_db(); }
    RawConnection other(db_file());
    other.exec("BEGIN EXCLUSIVE");
    // The lock goes after 300 ms, so the main thread's work has to wait instead of failing at
    // once. Declared after the connection, the thread is joined before that connection closes,
    // which keeps the captured reference valid.
    std::jthread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    Db db = open_db();
    EXPECT_EQ(ok(db.insert_transcription("esperou", 1.0f, "pt", "m")), 1);
}

TEST_F(DbTest, MovedDbKeepsTheConnection) {
    Db first = open_db();
    ok(first.insert_transcription("um", 1.0f, "pt", "m"));
    // Both objects are destroyed at the end of the test, so the first must have given up the
    // connection for it to be closed once.
    Db second = std::move(first);
    ok(second.insert_transcription("dois", 1.0f, "pt", "m"));
    EXPECT_EQ(ids(second, std::nullopt, false), (std::vector<std::int64_t>{2, 1}));
}

// Zero means SQLite was built without its mutexes, and then it could not be used from several
// threads as the lock test above does.
TEST(SqliteBuild, IsThreadSafe) { EXPECT_NE(sqlite3_threadsafe(), 0); }

}  // namespace
}  // namespace murenta
