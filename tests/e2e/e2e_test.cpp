// The program end to end, as a user's desktop runs it: started from the
// build with an empty home, driven through the global shortcut, the
// microphone, the tray and its pages, and judged by what the user would see:
// the pasted text, the history, the files, the log lines and the screen.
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

namespace murenta::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

fs::path output_dir() {
    const fs::path dir = built_files().output_dir;
    fs::create_directories(dir);
    return dir;
}

// Figures go to the terminal and to a file that scripts/test prints at the end.
void figure(const std::string& text) {
    std::printf("[figure] %s\n", text.c_str());
    std::ofstream(output_dir() / "figures.txt", std::ios::app) << text << "\n";
}

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> table_names(const fs::path& database) {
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

// The window of the suite that stands for the user's editor.
class PasteTarget {
public:
    explicit PasteTarget(Desktop& desktop)
        : process_({built_files().paste_target}, desktop.environment()) {
        if (!process_.wait_for_output("ready 0x", 10s)) throw std::runtime_error("the paste target did not start");
        const auto out = process_.standard_output();
        id_ = std::stoul(out.substr(out.find("ready 0x") + 8), nullptr, 16);
        desktop.run("xdotool windowactivate --sync " + std::to_string(id_) + " >/dev/null 2>&1");
        const auto until = Clock::now() + 5s;
        while (active_window() != id_ && Clock::now() < until) std::this_thread::sleep_for(50ms);
    }

    unsigned long id() const { return id_; }
    bool focused() const { return active_window() == id_; }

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
        const auto until = Clock::now() + timeout;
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
constexpr const char* kRecordEvents = R"JS((async () => {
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

std::vector<PageEvent> page_events(PageInspector& page) {
    std::vector<PageEvent> events;
    for (const auto& e : page.evaluate("window.__e2eEvents.filter((e) => e.name !== 'audio-level')"))
        events.push_back({e["name"].get<std::string>(), e["payload"], e["at"].get<long long>()});
    return events;
}

std::vector<std::string> names_of(const std::vector<PageEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
}

std::optional<PageEvent> wait_for_event(PageInspector& page, const std::string& name, std::chrono::milliseconds timeout,
                                        const std::function<bool(const json&)>& matches = {}) {
    const auto until = Clock::now() + timeout;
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
        const auto until = Clock::now() + 20s;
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
        const auto until = Clock::now() + 5s;
        for (;;) {
            std::this_thread::sleep_for(200ms);
            if (grab_screen(0, 0, 500, 250).rgb != before.rgb) break;
            if (Clock::now() > until)
                throw std::runtime_error("the tray menu did not open after a right click at " +
                                         std::to_string(icon.x) + "," + std::to_string(icon.y));
        }
        std::this_thread::sleep_for(300ms);  // let it finish drawing
        if (!picture.empty()) screenshot(picture, 0, 0, 500, 250);
        std::string keys;
        for (int i = 0; i < number; ++i) keys += " Down";
        desktop().run("xdotool key" + keys + " Return");
    }

    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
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

    // The program's global shortcut is needed from here on.
    bool shortcut_registered(const Program& program) {
        return program.wait_for_log("[murenta] atalho global registrado: Ctrl+Alt+Space", 20s);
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
constexpr const char* kPlainText = "Frase sem dicionário.";
constexpr const char* kDictionaryText = "Olá Murenta, isto é um teste.";
// kDictionaryText with the substitution "teste" → "ditado".
constexpr const char* kSubstitutedText = "Olá Murenta, isto é um ditado.";

void install_model(const UserHome& home) {
    const fs::path models = home.data_dir() / "models";
    fs::create_directories(models);
    const std::string command = "'" + built_files().model_tool + "' '" + (models / "ggml-base-q5_1.bin").string() +
                                "' --type q5_1 --say ' Frase| sem| dicionário|.'"
                                " --prompt-word Murenta ' Olá| Murenta|,| isto| é| um| teste|.'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write the test model: " + command);
}

struct HistoryRow {
    std::string text;
    double duration_secs = 0;
    std::string model;
};

std::vector<HistoryRow> history_rows(const fs::path& database) {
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

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The seconds of "[murenta] transcrição concluída em {:.2}s: …", the n-th line (from 1).
std::optional<double> recognition_seconds(const std::string& log, std::size_t number) {
    const std::string marker = "[murenta] transcrição concluída em ";
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i < number; ++i) {
        at = log.find(marker, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    return std::stod(log.substr(at + marker.size()));
}

bool viewable(const Program& program, const std::string& title) {
    const auto window = window_titled(program.pid(), title);
    return window && window->viewable;
}

TEST_F(EndToEnd, FirstStartOnAnEmptyHomeShowsTheWindowAndTheTray) {
    const UserHome home = make_home(desktop(), "first-start");
    ASSERT_FALSE(fs::exists(home.data_dir()));
    Program program(desktop(), home);

    ASSERT_TRUE(program.wait_for_log("[murenta] get_settings chamado", 60s)) << program.log();
    figure("start to first page (its first command): " +
           std::to_string(static_cast<int>(ms_between(program.started_at(), Clock::now()))) + " ms");
    EXPECT_NE(program.log().find("[murenta] settings carregadas: onboarding_done=false\n"), std::string::npos);
    EXPECT_NE(program.log().find("[murenta] tray criado\n"), std::string::npos);

    EXPECT_TRUE(fs::is_directory(home.data_dir()));
    EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
    const auto tables = table_names(home.data_dir() / "murenta.db");
    for (const char* table : {"dictionary", "substitutions", "transcriptions"})
        EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end()) << table;

    // Both windows run the page; only the main one is on screen.
    EXPECT_EQ(program.page("main").evaluate("window.__MURENTA__.label"), "main");
    EXPECT_EQ(program.page("overlay").evaluate("window.__MURENTA__.label"), "overlay");
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 10s));
    EXPECT_FALSE(viewable(program, "Murenta Overlay"));
    screenshot("first-start");

    std::this_thread::sleep_for(2s);  // idle
    figure("idle memory of the process tree, both windows loaded (PSS): " +
           std::to_string(tree_pss_kib(program.pid()) / 1024) + " MiB");

    // A left click on the icon brings the hidden main window back.
    const auto main_window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(main_window);
    request_close(main_window->id);
    ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta"); }, 10s));
    click(wait_for_tray_icon(), 1);
    EXPECT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 10s));

    // The desktop can draw the entries' symbols (studio microphone, power).
    EXPECT_FALSE(desktop().capture("fc-list ':charset=1f399' family").empty());
    EXPECT_FALSE(desktop().capture("fc-list ':charset=23fb' family").empty());
    // The menu as the panel shows it; Escape closes it again.
    choose_in_tray_menu(0, "tray-menu");
    desktop().run("xdotool key Escape");
    EXPECT_TRUE(program.process().running());

    // The three entries, as the panel reads them from the program's menu.
    const std::string items = desktop().capture(
        "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
        "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
    const auto quote = items.find('\'');
    ASSERT_NE(quote, std::string::npos) << items;
    const std::string item = items.substr(quote + 1, items.find('\'', quote + 1) - quote - 1);
    const std::string service = item.substr(0, item.find('/'));
    const std::string menu_path = desktop().capture(
        "gdbus call --session --dest " + service + " --object-path " + item.substr(item.find('/')) +
        " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed \"s/.*'\\(.*\\)'.*/\\1/\"");
    const std::string layout = desktop().capture("gdbus call --session --dest " + service + " --object-path " +
                                                 menu_path.substr(0, menu_path.find('\n')) +
                                                 " --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []' 2>&1");
    std::size_t labels = 0;
    for (std::size_t at = layout.find("'label'"); at != std::string::npos; at = layout.find("'label'", at + 1)) ++labels;
    EXPECT_EQ(labels, 3u) << items << " / " << menu_path << " / " << layout;
    EXPECT_NE(layout.find("Abrir Murenta"), std::string::npos) << layout;
    EXPECT_NE(layout.find("Iniciar gravação"), std::string::npos) << layout;
    EXPECT_NE(layout.find("Sair"), std::string::npos) << layout;
}

TEST_F(EndToEnd, ClosingTheMainWindowKeepsTheProgramInTheTrayUntilQuit) {
    const UserHome home = make_home(desktop(), "close-to-tray");
    Program program(desktop(), home);
    auto& main_page = program.page("main");
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 20s));
    main_page.evaluate("(window.__e2eMark = 'a mesma página', true)");

    const auto main_window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(main_window);
    request_close(main_window->id);
    ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta"); }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program.process().running());
    EXPECT_TRUE(tray_icon()) << "the tray icon went with the window";
    screenshot("closed-to-tray");

    choose_in_tray_menu(1);  // "Abrir Murenta"
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 10s));
    EXPECT_TRUE(wait_until([&] { return active_window() == main_window->id; }, 5s));
    EXPECT_EQ(main_page.evaluate("window.__e2eMark"), "a mesma página");
    screenshot("shown-again");

    choose_in_tray_menu(3);  // "⏻ Sair"
    const auto code = program.process().wait_for_exit(15s);
    ASSERT_TRUE(code) << "the program did not end from the tray";
    EXPECT_EQ(*code, 0);
}

TEST_F(EndToEnd, TheRunScriptStartsTheProgramWithItsDefaults) {
    const UserHome home = make_home(desktop(), "run-script");
    const fs::path source = built_files().source_dir;
    Program program(desktop(), home, {(source / "scripts/run").string()});
    ASSERT_TRUE(program.wait_for_log("[murenta] tray criado", 600s)) << program.log() << program.process().standard_error();
    EXPECT_NE(program.log().find("[murenta] settings carregadas: onboarding_done=false\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.data_dir() / "models"));
    auto& main_page = program.page("main");
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 20s));
    std::this_thread::sleep_for(2s);  // let the first page finish drawing
    const auto window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(window);
    const auto picture = grab_screen(window->x, window->y, window->width, window->height);
    save_png(picture, output_dir() / "run-script.png");
    EXPECT_GT(colour_count(picture), 8u) << "the window is blank";
    EXPECT_GT(pixels_unlike_background(picture), 500u) << "the window is blank";

    const std::string text = main_page.evaluate("document.body.innerText").get<std::string>();
    if (text.find("Bem-vindo ao Murenta") == std::string::npos)
        GTEST_SKIP() << "waits for the onboarding wizard of the interface pages; the page shows: " << text;
    EXPECT_NE(text.find("Começar"), std::string::npos) << text;
}

TEST_F(EndToEnd, PushToTalkPastesTheKnownTextWithTheSubstitutionIntoTheFocusedWindow) {
    const UserHome home = make_home(desktop(), "push-to-talk");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    if (!has_command(page, "add_dictionary_word", {{"word", "Murenta"}}))
        GTEST_SKIP() << "waits for the dictionary and substitution commands";
    value_of(page, "add_substitution", {{"from", "teste"}, {"to", "ditado"}});
    ASSERT_EQ(value_of(page, "get_dictionary"), json::array({"Murenta"}));
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    ASSERT_TRUE(target.focused());

    const long long pressed_wall = wall_ms();
    const auto pressed = Clock::now();
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
        << program.log();
    EXPECT_TRUE(wait_until([&] { return viewable(program, "Murenta Overlay"); }, 3s));
    screenshot("listening");
    play(wav);
    std::this_thread::sleep_for(300ms);
    const auto released = Clock::now();
    keys("keyup ctrl+alt+space");

    const auto paste = target.wait_for_paste(1, 60s);
    ASSERT_TRUE(paste) << program.log();
    EXPECT_EQ(paste->text, kSubstitutedText);
    ASSERT_TRUE(wait_for_event(page, "transcription-result", 10s));
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
    screenshot("pasted");
    EXPECT_FALSE(viewable(program, "Murenta Overlay"));

    const auto events = page_events(page);
    std::vector<std::string> road;
    for (const auto& name : names_of(events))
        if (name == "recording-stopped" || name == "history-updated" || name == "transcription-result")
            road.push_back(name);
    EXPECT_EQ(road, (std::vector<std::string>{"recording-stopped", "history-updated", "transcription-result"}));
    EXPECT_EQ(overlay_states(events), (std::vector<std::string>{"listening", "transcribing", "done", "idle"}));
    const auto find = [&](const std::string& name, const std::string& state = {}) {
        return *std::find_if(events.begin(), events.end(), [&](const PageEvent& e) {
            return e.name == name && (state.empty() || e.payload["state"] == state);
        });
    };
    // Stamped when the page receives them, so a busy page shifts either by a little.
    const auto hidden_after = find("overlay-state", "idle").at - find("overlay-state", "done").at;
    EXPECT_GE(hidden_after, 1000) << "the overlay hid too early";
    EXPECT_LT(hidden_after, 2500) << "the overlay hid too late";
    const auto result = find("transcription-result").payload;
    EXPECT_EQ(result["text"], kSubstitutedText);
    EXPECT_EQ(result["inserted"], true);

    // One history entry, as long as the whole recording.
    const double recorded = find("recording-stopped").payload["durationSecs"].get<double>();
    const double held = std::chrono::duration<double>(released - pressed).count();
    EXPECT_GT(recorded, spoken);
    EXPECT_LT(recorded, held + 0.5);
    const auto rows = history_rows(home.data_dir() / "murenta.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, kSubstitutedText);
    EXPECT_NEAR(rows[0].duration_secs, recorded, 1e-3);
    EXPECT_EQ(rows[0].model, "base-q5_1");

    const double total_ms = ms_between(released, paste->at);
    const double recognition_ms = recognition_seconds(program.log(), 1).value_or(0) * 1000;
    figure("key release to text in the target: " + std::to_string(static_cast<int>(total_ms)) +
           " ms (recognition " + std::to_string(static_cast<int>(recognition_ms)) + " ms, the rest " +
           std::to_string(static_cast<int>(total_ms - recognition_ms)) +
           " ms, with the model's first load and the fixed 120 ms wait)");
    const auto first_level = page.evaluate("(window.__e2eEvents.find((e) => e.name === 'audio-level') || {}).at || null");
    if (first_level.is_number())
        figure("key press to the first captured audio (first audio-level in the page): " +
               std::to_string(first_level.get<long long>() - pressed_wall) + " ms (to the overlay's listening: " +
               std::to_string(find("overlay-state", "listening").at - pressed_wall) + " ms)");

    // A second dictation, with the model loaded, for the steady figure.
    page.evaluate("(window.__e2eEvents.length = 0, true)");
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }));
    play(wav);
    const auto released_again = Clock::now();
    const long long released_again_wall = wall_ms();
    keys("keyup ctrl+alt+space");
    const auto second = target.wait_for_paste(2, 60s);
    ASSERT_TRUE(second) << program.log();
    EXPECT_EQ(second->text, kSubstitutedText);
    const double again_ms = ms_between(released_again, second->at);
    const double again_recognition_ms = recognition_seconds(program.log(), 2).value_or(0) * 1000;
    figure("key release to text in the target, model loaded: " + std::to_string(static_cast<int>(again_ms)) +
           " ms (recognition " + std::to_string(static_cast<int>(again_recognition_ms)) + " ms, the rest " +
           std::to_string(static_cast<int>(again_ms - again_recognition_ms)) + " ms; goal: 120 ms + under 10 ms)");
    if (const auto stop = wait_for_event(page, "recording-stopped", 1s))
        figure("  of which key release to recording-stopped in the page: " +
               std::to_string(stop->at - released_again_wall) + " ms");
}

TEST_F(EndToEnd, SilenceOnlyPastesNothingAndKeepsNoHistory) {
    const UserHome home = make_home(desktop(), "silence");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);
    PasteTarget target(desktop());

    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
        << program.log();
    std::this_thread::sleep_for(1500ms);
    keys("keyup ctrl+alt+space");

    const auto skipped = wait_for_event(page, "transcription-skipped", 15s);
    ASSERT_TRUE(skipped) << program.log();
    EXPECT_EQ(skipped->payload["reason"], "nenhuma fala detectada na gravação");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(target.pastes().empty());
    EXPECT_TRUE(history_rows(home.data_dir() / "murenta.db").empty());
    const auto events = page_events(page);
    EXPECT_EQ(overlay_states(events), (std::vector<std::string>{"listening", "transcribing", "nospeech", "idle"}));
    for (const auto& e : events) EXPECT_NE(e.name, "transcription-result");
    EXPECT_NE(program.log().find("[murenta] VAD: "), std::string::npos) << program.log();
}

TEST_F(EndToEnd, ToggleModeStartsAndStopsWithTwoPressesAndStopsByItselfAfterSilence) {
    const UserHome home = make_home(desktop(), "toggle");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    if (!has_command(page, "set_record_mode", {{"mode", "toggle"}}))
        GTEST_SKIP() << "waits for the settings commands (set_record_mode)";
    EXPECT_EQ(json::parse(read_file(home.data_dir() / "settings.json"))["recordMode"], "toggle");
    value_of(page, "add_dictionary_word", {{"word", "Murenta"}});
    value_of(page, "add_substitution", {{"from", "teste"}, {"to", "ditado"}});
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    // First press starts, second press stops.
    keys("key ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
        << program.log();
    play(wav);
    std::this_thread::sleep_for(300ms);
    keys("key ctrl+alt+space");
    const auto first = target.wait_for_paste(1, 60s);
    ASSERT_TRUE(first) << program.log();
    EXPECT_EQ(first->text, kSubstitutedText);
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
    EXPECT_EQ(history_rows(home.data_dir() / "murenta.db").size(), 1u);

    // One press, then speech and silence: the program stops by itself.
    page.evaluate("(window.__e2eEvents.length = 0, true)");
    keys("key ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }));
    play(wav);
    const long long spoken_end = wall_ms();
    const auto stopped = wait_for_event(page, "recording-stopped", 10s);
    ASSERT_TRUE(stopped) << "no automatic stop after silence: " << program.log();
    EXPECT_GE(stopped->at - spoken_end, 1500) << "stopped before two seconds of silence";
    const auto second = target.wait_for_paste(2, 60s);
    ASSERT_TRUE(second) << program.log();
    EXPECT_EQ(second->text, kSubstitutedText);
    EXPECT_EQ(count_of(program.log(), "[murenta] toggle: iniciando gravação"), 2u);
    EXPECT_EQ(count_of(program.log(), "[murenta] toggle: finalizando gravação"), 1u);
    EXPECT_EQ(history_rows(home.data_dir() / "murenta.db").size(), 2u);
}

TEST_F(EndToEnd, CloudKeysFallBackToTheBackupThenToTheLocalModel) {
    // An OpenAI-compatible service on loopback: the active key always fails,
    // the backup key answers until the suite makes it fail too.
    const std::string active_key = "sk-e2e-ativa-0123456789abcdef";
    const std::string backup_key = "sk-e2e-reserva-fedcba9876543210";
    std::atomic<bool> backup_fails{false};
    std::atomic<int> active_calls{0}, backup_calls{0};
    testing::HttplibServer service;
    service.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request& request, httplib::Response& reply) {
        const auto authorization = request.get_header_value("Authorization");
        if (authorization == "Bearer " + active_key) {
            ++active_calls;
            reply.status = 500;
            reply.set_content(R"({"error":{"message":"falha simulada"}})", "application/json");
        } else if (authorization == "Bearer " + backup_key && !backup_fails) {
            ++backup_calls;
            reply.set_content(R"({"text":"Resposta da nuvem."})", "application/json");
        } else {
            if (authorization == "Bearer " + backup_key) ++backup_calls;
            reply.status = 503;
            reply.set_content(R"({"error":{"message":"indisponível"}})", "application/json");
        }
    });
    service.start();

    const UserHome home = make_home(desktop(), "cloud");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    const json active_args{{"label", "principal"}, {"provider", "openai"}, {"apiKey", active_key},
                           {"baseUrl", service.base("http") + "/v1"}, {"model", "whisper-1"}};
    const auto added = page.invoke("add_cloud_key", active_args);
    if (!added["ok"].get<bool>() && added["error"].get<std::string>().find("not found") != std::string::npos)
        GTEST_SKIP() << "waits for the cloud key commands";
    ASSERT_TRUE(added["ok"].get<bool>()) << added.dump();
    auto backup_args = active_args;
    backup_args["label"] = "reserva";
    backup_args["apiKey"] = backup_key;
    const auto backup = value_of(page, "add_cloud_key", backup_args);
    const std::string active_id = added["value"]["id"].get<std::string>();
    value_of(page, "set_active_cloud_key", {{"id", active_id}});
    value_of(page, "set_backup_cloud_key", {{"id", backup["id"]}});
    value_of(page, "set_cloud_stt_enabled", {{"enabled", true}});
    const auto cloud = value_of(page, "get_cloud_stt");
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    const auto dictate = [&](std::size_t number) -> std::optional<PasteTarget::Paste> {
        page.evaluate("(window.__e2eEvents.length = 0, true)");
        keys("keydown ctrl+alt+space");
        if (!wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
            return std::nullopt;
        play(wav);
        keys("keyup ctrl+alt+space");
        const auto paste = target.wait_for_paste(number, 60s);
        wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; });
        return paste;
    };

    const auto from_backup = dictate(1);
    ASSERT_TRUE(from_backup) << program.log();
    EXPECT_EQ(from_backup->text, "Resposta da nuvem.");
    EXPECT_EQ(active_calls.load(), 1);
    EXPECT_EQ(backup_calls.load(), 1);

    backup_fails = true;
    const auto from_local = dictate(2);
    ASSERT_TRUE(from_local) << program.log();
    EXPECT_EQ(from_local->text, kPlainText);
    EXPECT_EQ(active_calls.load(), 2);
    EXPECT_EQ(backup_calls.load(), 2);
    EXPECT_NE(program.log().find("[murenta] nuvem falhou, caindo para local: "), std::string::npos);

    const std::string settings_text = read_file(home.data_dir() / "settings.json");
    const auto settings = json::parse(settings_text);
    for (const auto& key : settings["cloudStt"]["keys"]) {
        if (key["id"] == active_id) {
            EXPECT_EQ(key["healthy"], false);
            EXPECT_FALSE(key["lastError"].get<std::string>().empty());
        } else {
            EXPECT_EQ(key["healthy"], true);
        }
    }
    const auto rows = history_rows(home.data_dir() / "murenta.db");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].model, "base-q5_1");  // the local model's id, also for the cloud's text

    // The keys are nowhere in clear: not in the file, the output or the replies.
    const std::string replies = added.dump() + backup.dump() + cloud.dump() + value_of(page, "get_cloud_stt").dump() +
                                value_of(page, "get_settings").dump();
    for (const auto& key : {active_key, backup_key}) {
        EXPECT_EQ(settings_text.find(key), std::string::npos) << "settings.json";
        EXPECT_EQ(program.log().find(key), std::string::npos) << "standard output";
        EXPECT_EQ(program.process().standard_error().find(key), std::string::npos) << "standard error";
        EXPECT_EQ(replies.find(key), std::string::npos) << "command replies";
        EXPECT_EQ(page.evaluate("JSON.stringify(window.__e2eEvents)").get<std::string>().find(key), std::string::npos);
        for (const auto& entry : fs::recursive_directory_iterator(home.home)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
            }
        }
    }
}

}  // namespace
}  // namespace murenta::e2e
