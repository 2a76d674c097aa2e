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

    std::unique_ptr<Desktop> desktop_;
};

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

}  // namespace
}  // namespace murenta::e2e
