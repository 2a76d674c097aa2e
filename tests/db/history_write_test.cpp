// A history that cannot be written, made for real: an immutable file or
// directory (root ignores file modes, not the immutable flag), a full
// filesystem, and a lock that another connection holds. Each case says it at
// open and again at every insert, in SQLite's words.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/immutable_flag.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Undoes a change of the file system when the case ends.
struct Undo {
    std::function<void()> undo;
    ~Undo() {
        if (undo) undo();
    }
};

// A database that was created and written normally, then made unwritable by
// `spoil`; nullopt from spoil means the machine cannot make that case.
struct Case {
    const char* name;
    std::function<std::optional<std::string>(const fs::path& dir, Undo& undo)> spoil;
    std::string reason;  // SQLite's text, at open and at insert
};

void create_history(const fs::path& dir) {
    auto db = Db::open(dir);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->insert_transcription("antes", 1.0f, "pt", "base-q5_1"));
    EXPECT_EQ(db->history_write_failure(), std::nullopt);
}

TEST(HistoryWrite, AWritableHistorySaysNothing) {
    testing::TempDir home;
    auto db = Db::open(home.path() / "data");
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->history_write_failure(), std::nullopt);
    EXPECT_EQ(history_write_warning(*db), std::nullopt);
    // The probe leaves nothing behind.
    auto history = db->list_history(std::nullopt, false);
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->empty());
}

TEST(HistoryWrite, AnUnwritableHistoryIsToldAtOpenAndAtEveryInsert) {
    const Case cases[] = {
        {"read-only file",
         [](const fs::path& dir, Undo& undo) -> std::optional<std::string> {
             const fs::path file = dir / "murenta.db";
             if (!testing::set_immutable(file, true)) return std::nullopt;
             undo.undo = [file] { testing::set_immutable(file, false); };
             return "";
         },
         "attempt to write a readonly database"},
        {"read-only directory",
         [](const fs::path& dir, Undo& undo) -> std::optional<std::string> {
             if (!testing::set_immutable(dir, true)) return std::nullopt;
             undo.undo = [dir] { testing::set_immutable(dir, false); };
             return "";
         },
         "unable to open database file"},
        {"full disk",
         [](const fs::path& dir, Undo& undo) -> std::optional<std::string> {
             // A small filesystem of its own, holding the history, then filled up.
             const fs::path mount_point = dir.parent_path() / "small";
             fs::create_directories(mount_point);
             if (::mount("murenta-test", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) return std::nullopt;
             undo.undo = [mount_point] { ::umount2(mount_point.c_str(), MNT_DETACH); };
             fs::copy_file(dir / "murenta.db", mount_point / "murenta.db");
             {
                 std::ofstream filler(mount_point / "filler", std::ios::binary);
                 const std::string block(4096, 'x');
                 while (filler.write(block.data(), block.size())) {
                 }
             }
             return mount_point.string();
         },
         "database or disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        const fs::path dir = home.path() / "data";
        create_history(dir);
        Undo undo;
        const auto moved = c.spoil(dir, undo);
        if (!moved) {
            ADD_FAILURE() << "this machine cannot make the case (immutable flag or tmpfs mount refused)";
            continue;
        }
        const fs::path where = moved->empty() ? dir : fs::path(*moved);
        {
            auto db = Db::open(where);
            ASSERT_TRUE(db) << db.error();  // still readable
            EXPECT_EQ(db->history_write_failure(), c.reason);
            EXPECT_EQ(history_write_warning(*db), "o histórico não pode ser salvo: " + c.reason);
            auto id = db->insert_transcription("depois", 1.0f, "pt", "base-q5_1");
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error(), c.reason);
            EXPECT_EQ(db->history_write_failure(), c.reason);
            auto history = db->list_history(std::nullopt, false);
            ASSERT_TRUE(history) << history.error();
            ASSERT_EQ(history->size(), 1u);
            EXPECT_EQ((*history)[0].text, "antes");
        }
    }
}

std::vector<std::string> texts_on_disk(const fs::path& file) {
    sqlite3* reader = nullptr;
    std::vector<std::string> texts;
    if (sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(reader, "SELECT text FROM transcriptions ORDER BY id", -1, &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close(reader);
    return texts;
}

// Immutable when the program starts (SQLite then opens it read-only), then
// made writable: the next write goes to the file, and the warning goes with
// the next saved row. While it is still immutable every write keeps failing.
TEST(HistoryWrite, AFileThatBecomesWritableIsWrittenWithoutARestart) {
    testing::TempDir home;
    const fs::path dir = home.path() / "data";
    const fs::path file = dir / "murenta.db";
    create_history(dir);
    ASSERT_TRUE(testing::set_immutable(file, true)) << "the immutable flag is needed for this case";
    Undo thaw{[file] { testing::set_immutable(file, false); }};

    auto db = Db::open(dir);
    ASSERT_TRUE(db) << db.error();
    const std::string read_only = "attempt to write a readonly database";
    EXPECT_EQ(db->history_write_failure(), read_only);
    auto refused = db->insert_transcription("imutável", 1.0f, "pt", "base-q5_1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), read_only);
    EXPECT_EQ(db->add_word("palavra").error(), read_only);
    EXPECT_EQ(history_write_warning(*db), "o histórico não pode ser salvo: " + read_only);

    ASSERT_TRUE(testing::set_immutable(file, false));
    // A write other than a new entry gets through, but says nothing of new entries.
    ASSERT_TRUE(db->update_text(1, "antes, editado"));
    EXPECT_EQ(db->history_write_failure(), read_only);
    auto saved = db->insert_transcription("depois", 1.0f, "pt", "base-q5_1");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, 2);
    EXPECT_EQ(db->history_write_failure(), std::nullopt);
    EXPECT_EQ(history_write_warning(*db), std::nullopt);
    ASSERT_TRUE(db->add_word("palavra"));
    EXPECT_EQ(db->list_dictionary().value(), std::vector<std::string>{"palavra"});
    EXPECT_EQ(texts_on_disk(file), (std::vector<std::string>{"antes, editado", "depois"}));

    // Immutable again: the writable connection now fails as any other write would.
    ASSERT_TRUE(testing::set_immutable(file, true));
    auto again = db->insert_transcription("de novo", 1.0f, "pt", "base-q5_1");
    ASSERT_FALSE(again);
    EXPECT_TRUE(db->history_write_failure());
    ASSERT_TRUE(testing::set_immutable(file, false));
    ASSERT_TRUE(db->insert_transcription("por fim", 1.0f, "pt", "base-q5_1"));
    EXPECT_EQ(db->history_write_failure(), std::nullopt);
    EXPECT_EQ(texts_on_disk(file), (std::vector<std::string>{"antes, editado", "depois", "por fim"}));
}

// Another process writes for longer than the busy timeout. At open the lock
// is not waited for and tells nothing; the insert waits, fails, and a later
// one that gets through clears the failure.
TEST(HistoryWrite, ALockHeldPastTheBusyTimeoutFailsTheInsertUntilItIsGone) {
    testing::TempDir home;
    const fs::path dir = home.path() / "data";
    create_history(dir);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "murenta.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto db = Db::open(dir);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->history_write_failure(), std::nullopt);
    auto id = db->insert_transcription("bloqueado", 1.0f, "pt", "base-q5_1");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "database is locked");
    EXPECT_EQ(history_write_warning(*db), "o histórico não pode ser salvo: database is locked");

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    auto again = db->insert_transcription("liberado", 1.0f, "pt", "base-q5_1");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(db->history_write_failure(), std::nullopt);
}

}  // namespace
}  // namespace murenta
