// Insert rate and history search time of the history database on this
// machine, with dictation-sized texts (15 to 60 words, about 200 bytes).
// The file lives in a fresh directory under the system temp folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"

namespace murenta {
namespace {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "murenta-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Deterministic dictation-like sentences. "orçamento" is one of the common
// words (in roughly 40% of entries); "Murenta" is put into 1% of entries.
class DictationTexts {
public:
    std::string next() {
        static constexpr const char* words[] = {
            "então",    "amanhã",  "reunião", "cliente", "projeto", "orçamento", "precisamos", "enviar",
            "relatório", "semana", "equipe",  "depois",  "antes",   "porque",    "também",     "muito",
            "obrigado", "pessoal", "prazo",   "entrega", "revisar", "documento", "proposta",   "contrato",
            "agenda",   "ligar",   "para",    "com",     "sobre",   "isso",      "aquilo",     "tarde",
            "manhã",    "noite",   "hoje",    "ontem",   "sempre",  "nunca",     "talvez",     "certo",
            "vamos",    "fazer",   "ver",     "ficar",   "mandar",  "receber",   "pedido",     "valor",
            "total",    "parte",   "final",   "começo",  "ideia",   "tempo",     "dia",        "mês",
            "ano",      "forma",   "caso",    "ponto"};
        std::uniform_int_distribution<int> length(15, 60);
        std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
        std::uniform_int_distribution<int> percent(0, 99);
        std::string text;
        const int count = length(random_);
        for (int i = 0; i < count; ++i) {
            if (i > 0) text += ' ';
            text += words[pick(random_)];
        }
        if (percent(random_) == 0) text += " Murenta";
        text += '.';
        return text;
    }

private:
    std::mt19937 random_{20261216};
};

// Fills the file in one transaction through a second connection: filling
// through Db would cost one commit per row and measure nothing new.
// Returns the mean text size in bytes.
double fill(const std::filesystem::path& file, int entries) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(raw,
                           "INSERT INTO transcriptions (text, duration_secs, language, model, favorite, created_at) "
                           "VALUES (?1, ?2, 'pt', 'base-q5_1', 0, '2026-12-16 08:00:00')",
                           -1, &insert, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(raw));
    DictationTexts texts;
    double bytes = 0;
    for (int i = 0; i < entries; ++i) {
        const std::string text = texts.next();
        bytes += static_cast<double>(text.size());
        sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 2, 3.5);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error("commit failed");
    sqlite3_close(raw);
    return bytes / entries;
}

Db open_or_throw(const std::filesystem::path& dir) {
    auto opened = Db::open(dir);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(opened).value();
}

// Each insert commits on its own, as in the program: this is the disk's rate.
void BM_InsertTranscription(benchmark::State& state) {
    ScratchDir dir;
    Db db = open_or_throw(dir.path());
    DictationTexts source;
    std::vector<std::string> texts(1000);
    for (auto& text : texts) text = source.next();
    std::size_t next = 0;
    for (auto _ : state) {
        auto id = db.insert_transcription(texts[next++ % texts.size()], 3.5f, "pt", "base-q5_1");
        if (!id) {
            state.SkipWithError(id.error().c_str());
            break;
        }
    }
    state.counters["inserts/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertTranscription)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

const char* const search_terms[] = {"orçamento", "Murenta", "inexistente", ""};

// range(0): entries in the table; range(1): index into search_terms ("" lists everything).
void BM_ListHistory(benchmark::State& state) {
    ScratchDir dir;
    { Db created = open_or_throw(dir.path()); }
    const double mean_text_bytes = fill(dir.path() / "murenta.db", static_cast<int>(state.range(0)));
    Db db = open_or_throw(dir.path());
    const std::string search = search_terms[state.range(1)];
    state.SetLabel(search.empty() ? "no search" : "search \"" + search + "\"");
    std::size_t found = 0;
    for (auto _ : state) {
        auto history = db.list_history(search, false);
        if (!history) {
            state.SkipWithError(history.error().c_str());
            break;
        }
        found = history->size();
        benchmark::DoNotOptimize(history->data());
    }
    state.counters["matches"] = static_cast<double>(found);
    state.counters["text_bytes"] = mean_text_bytes;
}
BENCHMARK(BM_ListHistory)
    ->ArgsProduct({{10'000, 100'000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
}  // namespace murenta

BENCHMARK_MAIN();
