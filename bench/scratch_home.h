// A home of the benchmark's own: HOME and the XDG directories point into a
// fresh temporary folder for the process's whole run, removed at the end, so
// that a benchmark never writes into the user's files. And a history filled
// fast in it.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "db/db.h"

namespace murenta {

class ScratchHome {
public:
    ScratchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "murenta-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            std::filesystem::create_directories(path_ / name);
            ::setenv(name, (path_ / name).c_str(), 1);
        }
    }
    ~ScratchHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    std::filesystem::path data_dir() const { return path_ / "com.murenta.app"; }

private:
    std::filesystem::path path_;
};

// Fills the history in one transaction: the program's own inserts commit one
// by one and would take minutes for this many. Every other entry gets
// `odd_stamp`, so that a benchmark can date half of them today. Each text
// ends with "nº" and its entry's number, which in a fresh file is its id.
inline void fill_history(const std::filesystem::path& data_dir, int count,
                         const std::string& odd_stamp = "2024-05-06 07:08:09") {
    if (auto db = Db::open(data_dir); !db) throw std::runtime_error(db.error());
    sqlite3* connection = nullptr;
    sqlite3_open((data_dir / "murenta.db").c_str(), &connection);
    sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(connection,
                       "INSERT INTO transcriptions (text, duration_secs, language, model, favorite, created_at) "
                       "VALUES (?1, ?2, 'pt', 'base-q5_1', ?3, ?4)",
                       -1, &insert, nullptr);
    const std::string text =
        "Reunião às três: revisar o orçamento, enviar o relatório \"final\", e ligar para a equipe de vendas.";
    const std::string even_stamp = "2024-05-06 07:08:09";
    for (int i = 0; i < count; ++i) {
        const std::string& stamp = i % 2 ? odd_stamp : even_stamp;
        const std::string numbered = text + " nº " + std::to_string(i + 1);
        sqlite3_bind_text(insert, 1, numbered.c_str(), static_cast<int>(numbered.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 2, 1.0 + (i % 600) / 10.0);
        sqlite3_bind_int(insert, 3, i % 7 == 0);
        sqlite3_bind_text(insert, 4, stamp.c_str(), static_cast<int>(stamp.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(connection);
}

}  // namespace murenta
