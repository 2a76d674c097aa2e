// The end-to-end suite's desktop fixture and its readers: what every case
// uses to drive the built program and to judge what the user would see.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <sqlite3.h>

#include "e2e/desktop.h"
#include "e2e/program.h"
#include "e2e/x11_probe.h"
#include "stt/loopback_servers.h"
#include "support/patience.h"

namespace murenta::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

inline fs::path output_dir() {
    const fs::path dir = built_files().output_dir;
    fs::create_directories(dir);
    return dir;
}

// Figures go to the terminal and to a file that scripts/test prints at the end.
inline void figure(const std::string& text) {
    std::printf("[figure] %s\n", text.c_str());
    std::ofstream(output_dir() / "figures.txt", std::ios::app) << text << "\n";
}

inline long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// "N ms", rounded, for figures.
inline std::string ms_text(double ms) { return std::to_string(static_cast<long long>(std::llround(ms))) + " ms"; }

// "T ms (recognition R ms, the rest T-R ms": the split of a key-release-to-text
// time; the caller adds its own remarks and closes the bracket.
inline std::string with_recognition(double total_ms, double recognition_ms) {
    return ms_text(total_ms) + " (recognition " + ms_text(recognition_ms) + ", the rest " +
           ms_text(total_ms - recognition_ms);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> table_names(const fs::path& database) {
    sqlite3* db = nullptr;
    std::vector<std::string> names;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &statement,
                           nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return names;
}

struct Point {
    int x = 0;
    int y = 0;
};

// The window of the suite that stands for the user's editor; with a
// `read_delay` it asks for the clipboard that long after each Ctrl+V.
class PasteTarget {
public:
    explicit PasteTarget(Desktop& desktop, std::chrono::milliseconds read_delay = std::chrono::milliseconds(0))
        : process_({built_files().paste_target, std::to_string(read_delay.count())}, desktop.environment()) {
        if (!process_.wait_for_output("ready 0x", 10s)) throw std::runtime_error("the paste target did not start");
        const auto out = process_.standard_output();
        id_ = std::stoul(out.substr(out.find("ready 0x") + 8), nullptr, 16);
        desktop.run("xdotool windowactivate --sync " + std::to_string(id_) + " >/dev/null 2>&1");
        const auto until = Clock::now() + testing::patient(5s);
        while (active_window() != id_ && Clock::now() < until) std::this_thread::sleep_for(50ms);
    }

    unsigned long id() const { return id_; }
    bool focused() const { return active_window() == id_; }

    // Closed as its title bar's button closes it; false when it still runs
    // after `timeout`.
    bool close(std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
        request_close(id_);
        return process_.wait_for_exit(timeout).has_value();
    }

    struct Paste {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Paste> pastes() const {
        std::vector<Paste> found;
        std::istringstream lines(process_.standard_output());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("paste ", 0) != 0) continue;
            const auto blank = line.find(' ', 6);
            const long long ms = std::stoll(line.substr(6, blank - 6));
            found.push_back({Clock::time_point(std::chrono::milliseconds(ms)),
                             json::parse(line.substr(blank + 1)).get<std::string>()});
        }
        return found;
    }
    std::optional<Paste> wait_for_paste(std::size_t number, std::chrono::milliseconds timeout) const {
        const auto until = Clock::now() + testing::patient(timeout);
        for (;;) {
            const auto found = pastes();
            if (found.size() >= number) return found[number - 1];
            if (Clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    testing::ChildProcess process_;
    unsigned long id_ = 0;
};

// Everything the program sends to its pages, as the main page receives it,
// recorded by a listener that the suite adds through the page's own bridge.
inline constexpr const char* kRecordEvents = R"JS((async () => {
  if (window.__e2eEvents) return true;
  const list = [];
  Object.defineProperty(window, '__e2eEvents', { value: list });
  const names = ['record-shortcut', 'audio-level', 'recording-stopped', 'transcription-skipped',
                 'transcription-failed', 'transcription-result', 'history-updated', 'overlay-state',
                 'shortcut-changed'];
  await Promise.all(names.map((name) => window.__MURENTA__.listen(name,
    (event) => list.push({ name, payload: event.payload, at: Date.now() }))));
  return true;
})())JS";

struct PageEvent {
    std::string name;
    json payload;
    long long at = 0;  // wall clock, ms
};

inline std::vector<PageEvent> page_events(PageInspector& page) {
    std::vector<PageEvent> events;
    for (const auto& e : page.evaluate("window.__e2eEvents.filter((e) => e.name !== 'audio-level')"))
        events.push_back({e["name"].get<std::string>(), e["payload"], e["at"].get<long long>()});
    return events;
}

inline std::vector<std::string> names_of(const std::vector<PageEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
}

inline std::optional<PageEvent> wait_for_event(PageInspector& page, const std::string& name, std::chrono::milliseconds timeout,
                                        const std::function<bool(const json&)>& matches = {}) {
    const auto until = Clock::now() + testing::patient(timeout);
    for (;;) {
        for (const auto& e : page_events(page))
            if (e.name == name && (!matches || matches(e.payload))) return e;
        if (Clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { desktop_ = std::make_unique<Desktop>(); }
    void TearDown() override { desktop_.reset(); }

    Desktop& desktop() { return *desktop_; }

    fs::path screenshot(const std::string& name, int x = 0, int y = 0, int width = 1920, int height = 1080) {
        const fs::path path = output_dir() / (name + ".png");
        save_png(grab_screen(x, y, width, height), path);
        return path;
    }

    // The tray icon: what differs from the panel's background in the panel.
    std::optional<Point> tray_icon() {
        const auto panel = panel_window();
        if (!panel) return std::nullopt;
        const auto picture = grab_screen(panel->x, panel->y, panel->width, panel->height);
        const auto at = [&](int x, int y) { return &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3]; };
        const std::uint8_t* background = at(picture.width - 1, picture.height / 2);
        const auto unlike = [&](int x, int y) {
            const auto* p = at(x, y);
            return std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) + std::abs(p[2] - background[2]) >= 90;
        };
        int left = picture.width, right = -1, top = picture.height, bottom = -1;
        for (int y = 0; y < picture.height; ++y) {
            int count = 0;
            for (int x = 0; x < picture.width; ++x) count += unlike(x, y);
            if (count > picture.width / 2) continue;  // the panel's border line
            for (int x = 0; x < picture.width; ++x) {
                if (!unlike(x, y)) continue;
                left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
        if (right < 0) return std::nullopt;
        return Point{panel->x + (left + right) / 2, panel->y + (top + bottom) / 2};
    }

    Point wait_for_tray_icon() {
        const auto until = Clock::now() + testing::patient(20s);
        for (;;) {
            if (const auto icon = tray_icon()) return *icon;
            if (Clock::now() > until) throw std::runtime_error("no tray icon showed in the panel");
            std::this_thread::sleep_for(100ms);
        }
    }

    void click(Point at, int button) {
        desktop().run("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click " +
                      std::to_string(button));
    }

    // Opens the tray menu with a right click and chooses entry `number` (1 to
    // 3) with the keyboard, as a user may; the open menu's picture is saved
    // when `picture` names one.
    void choose_in_tray_menu(int number, const std::string& picture = {}) {
        const Point icon = wait_for_tray_icon();
        const auto before = grab_screen(0, 0, 500, 250);
        click(icon, 3);
        const auto until = Clock::now() + testing::patient(5s);
        for (;;) {
            std::this_thread::sleep_for(200ms);
            if (grab_screen(0, 0, 500, 250).rgb != before.rgb) break;
            if (Clock::now() > until)
                throw std::runtime_error("the tray menu did not open after a right click at " +
                                         std::to_string(icon.x) + "," + std::to_string(icon.y));
        }
        // Drawn whole once two looks 200 ms apart agree.
        auto last = grab_screen(0, 0, 500, 250);
        (void)wait_until([&] {
            std::this_thread::sleep_for(200ms);
            auto now = grab_screen(0, 0, 500, 250);
            const bool still = now.rgb == last.rgb;
            last = std::move(now);
            return still;
        }, 5s);
        if (!picture.empty()) screenshot(picture, 0, 0, 500, 250);
        std::string keys;
        for (int i = 0; i < number; ++i) keys += " Down";
        desktop().run("xdotool key" + keys + " Return");
    }

    // The timeouts of these waits are hang guards, stretched by the tests' patience.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + testing::patient(timeout);
        while (!condition()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }


    // A sentence in Portuguese, spoken by espeak-ng into a file; its length in seconds.
    std::pair<fs::path, double> speech() {
        const fs::path wav = desktop().root() / "speech.wav";
        if (!fs::exists(wav) &&
            desktop().run("espeak-ng -v pt-br -s 150 -w '" + wav.string() +
                          "' 'Olá, este é um teste de ditado no Murenta.'") != 0)
            throw std::runtime_error("espeak-ng could not speak");
        return {wav, std::stod(desktop().capture("soxi -D '" + wav.string() + "'"))};
    }

    // Plays into the null sink, whose monitor is the default microphone; returns when played.
    void play(const fs::path& wav) {
        ASSERT_EQ(desktop().run("paplay --device=murenta_sink '" + wav.string() + "'"), 0);
    }

    void keys(const std::string& xdotool_arguments) { desktop().run("xdotool " + xdotool_arguments); }

    // One push-to-talk dictation of `wav`: the press, the overlay listening
    // (once more than before), the speech, the release. The page records its
    // events (kRecordEvents).
    void dictate(PageInspector& page, const fs::path& wav) {
        const auto listening = [&] {
            const auto states = overlay_states(page_events(page));
            return std::count(states.begin(), states.end(), "listening");
        };
        const auto before = listening();
        keys("keydown ctrl+alt+space");
        ASSERT_TRUE(wait_until([&] { return listening() > before; }, 10s)) << "the overlay did not listen";
        play(wav);
        keys("keyup ctrl+alt+space");
    }

    // The program's global shortcut is needed from here on.
    bool shortcut_registered(const Program& program) {
        return program.wait_for_log("[murenta] atalho global registrado: Ctrl+Alt+Space", 20s);
    }

    // Clicks the sidebar's entry `label` once the page has drawn it: a page
    // just opened on a busy machine may not have drawn its sidebar yet.
    static void open_page(PageInspector& page, const std::string& label) {
        page.evaluate(R"JS((async (label) => {
          for (;;) {
            const entry = [...document.querySelectorAll('aside button')].find((b) => b.textContent.trim() === label);
            if (entry) return entry.click(), true;
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
        }))JS" "(" + json(label).dump() + ")",
                      testing::patient(60s));
    }

    // Whether the program answers a command, and not with "Command … not found".
    static bool has_command(PageInspector& page, const std::string& command, const json& args) {
        const auto reply = page.invoke(command, args);
        return reply["ok"].get<bool>() ||
               reply["error"].get<std::string>().find("not found") == std::string::npos;
    }

    static json value_of(PageInspector& page, const std::string& command, const json& args = json::object()) {
        const auto reply = page.invoke(command, args);
        if (!reply["ok"].get<bool>())
            throw std::runtime_error(command + " failed: " + reply["error"].get<std::string>());
        return reply["value"];
    }

    // One OpenAI-style cloud key at `base_url`, made active, and the cloud
    // turned on: the dictations that follow go to that service first.
    static void use_cloud(PageInspector& page, const std::string& label, const std::string& api_key,
                          const std::string& base_url) {
        const auto key = value_of(page, "add_cloud_key",
                                  {{"label", label}, {"provider", "openai"}, {"apiKey", api_key},
                                   {"baseUrl", base_url}, {"model", "whisper-1"}});
        value_of(page, "set_active_cloud_key", {{"id", key["id"]}});
        value_of(page, "set_cloud_stt_enabled", {{"enabled", true}});
    }

    // The overlay states of the `overlay-state` events from `from` on.
    static std::vector<std::string> overlay_states(const std::vector<PageEvent>& events, long long from = 0) {
        std::vector<std::string> states;
        for (const auto& e : events)
            if (e.name == "overlay-state" && e.at >= from) states.push_back(e.payload["state"].get<std::string>());
        return states;
    }

    std::unique_ptr<Desktop> desktop_;
};

// The scripted test model: whatever the audio, it says the default text, or,
// when the dictionary (the model's prompt) holds "Murenta", the other one.
inline constexpr const char* kPlainText = "Frase sem dicionário.";
inline constexpr const char* kDictionaryText = "Olá Murenta, isto é um teste.";
// kDictionaryText with the substitution "teste" → "ditado".
inline constexpr const char* kSubstitutedText = "Olá Murenta, isto é um ditado.";

// The test model is tiny; one of the real small model's size recognises for
// seconds, as a user's does on an ordinary machine.
enum class ModelSize { tiny, small };

// Settings that have the first-run wizard done, so that the program opens on
// its main layout.
inline void write_onboarded_settings(const UserHome& home) {
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "settings.json") << R"({"onboardingDone": true})";
}

inline void install_model(const UserHome& home, ModelSize size = ModelSize::tiny) {
    const fs::path models = home.data_dir() / "models";
    fs::create_directories(models);
    const std::string command = "'" + built_files().model_tool + "' '" + (models / "ggml-base-q5_1.bin").string() +
                                (size == ModelSize::small ? "' --small" : "'") +
                                " --type q5_1 --say ' Frase| sem| dicionário|.'"
                                " --prompt-word Murenta ' Olá| Murenta|,| isto| é| um| teste|.'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write the test model: " + command);
}

// The program's tables, as an earlier run leaves them in murenta.db.
inline constexpr const char* kHistoryTables =
    "CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL,"
    " duration_secs REAL NOT NULL, language TEXT NOT NULL, model TEXT NOT NULL,"
    " favorite INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
    "CREATE TABLE dictionary (id INTEGER PRIMARY KEY AUTOINCREMENT, word TEXT NOT NULL UNIQUE,"
    " created_at TEXT NOT NULL);"
    "CREATE TABLE substitutions (id INTEGER PRIMARY KEY AUTOINCREMENT, from_text TEXT NOT NULL UNIQUE,"
    " to_text TEXT NOT NULL, created_at TEXT NOT NULL);";

// Dictations "Ditado nº 1" (the oldest) to "Ditado nº <count>", every fifth
// with a second line, written in one transaction.
inline void fill_history(const fs::path& database, int count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    const std::string fill =
        std::string(kHistoryTables) + "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) +
        ") INSERT INTO transcriptions (text, duration_secs, language, model, favorite, created_at)"
        " SELECT 'Ditado nº ' || i || CASE WHEN i % 5 = 3 THEN char(10) || 'com uma segunda linha' ELSE '' END,"
        " 2.5, 'pt', 'base-q5_1', i % 7 = 0, '2026-12-16 10:00:00' FROM n; COMMIT;";
    EXPECT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

struct HistoryRow {
    std::string text;
    double duration_secs = 0;
    std::string model;
};

inline std::vector<HistoryRow> history_rows(const fs::path& database) {
    sqlite3* db = nullptr;
    std::vector<HistoryRow> rows;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT text, duration_secs, model FROM transcriptions ORDER BY id", -1, &statement,
                           nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                            sqlite3_column_double(statement, 1),
                            reinterpret_cast<const char*>(sqlite3_column_text(statement, 2))});
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The seconds of "[murenta] transcrição concluída em {:.2}s: …", the n-th line (from 1).
inline std::optional<double> recognition_seconds(const std::string& log, std::size_t number) {
    const std::string marker = "[murenta] transcrição concluída em ";
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i < number; ++i) {
        at = log.find(marker, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    return std::stod(log.substr(at + marker.size()));
}

inline bool viewable(const Program& program, const std::string& title) {
    const auto window = window_titled(program.pid(), title);
    return window && window->viewable;
}

}  // namespace murenta::e2e
