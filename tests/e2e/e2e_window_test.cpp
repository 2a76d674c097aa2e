// The main window as the window manager handles it, on a 1600 by 900 screen
// under openbox and under Xfce's xfwm4: maximised and restored by the title
// bar's button, by a double click on the title and by an EWMH request, and
// never resized by dragging its border; every page, maximised, on screen.
#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

constexpr int screen_width = 1600;
constexpr int screen_height = 900;

struct WindowManagerCase {
    const char* name;
    WindowManager window_manager;
    // Where the maximise button sits: its centre's distance from the frame's
    // right edge, in title-bar heights (the buttons are about as wide).
    double maximise_button_from_right;
    // Whether it drops its resize function as the window's hints ask (openbox
    // keeps it for a window that may be maximised, and is given no border).
    bool drops_resize;
};

void PrintTo(const WindowManagerCase& c, std::ostream* out) { *out << c.name; }

class MainWindowFrame : public EndToEnd, public ::testing::WithParamInterface<WindowManagerCase> {
protected:
    void SetUp() override {
        desktop_ = std::make_unique<Desktop>(DesktopOptions{.window_manager = GetParam().window_manager,
                                                            .system_window_manager_config = true,
                                                            .screen_width = screen_width,
                                                            .screen_height = screen_height});
    }

    XWindow main_window(const Program& program) {
        std::optional<XWindow> window;
        if (!wait_until([&] { return (window = window_titled(program.pid(), "Murenta")) && window->viewable &&
                                     frame_extents(window->id); },
                        30s))
            throw std::runtime_error("the main window did not show with a frame");
        return *window;
    }

    static bool maximized(unsigned long window) {
        const auto state = atom_names(window, "_NET_WM_STATE");
        return contains(state, "_NET_WM_STATE_MAXIMIZED_VERT") && contains(state, "_NET_WM_STATE_MAXIMIZED_HORZ");
    }

    static bool contains(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // Waits until the window is maximised (filling the screen's width) or
    // back at its own size, as `want` says; the window as it then is.
    std::optional<XWindow> wait_for(const Program& program, bool want) {
        std::optional<XWindow> window;
        const bool reached = wait_until(
            [&] {
                window = window_titled(program.pid(), "Murenta");
                if (!window || maximized(window->id) != want) return false;
                return want ? window->width >= screen_width - 20 : window->width == 750 && window->height == 550;
            },
            10s);
        if (!reached && window)
            std::printf("the window stands at %dx%d, state %s\n", window->width, window->height,
                        maximized(window->id) ? "maximised" : "normal");
        return reached ? window : std::nullopt;
    }

    // The middle of the title bar, above the client area.
    Point title_bar(const XWindow& window) {
        const auto frame = frame_extents(window.id).value_or(FrameExtents{});
        return {window.x + window.width / 2, window.y - frame.top / 2};
    }

    Point maximise_button(const XWindow& window) {
        const auto frame = frame_extents(window.id).value_or(FrameExtents{});
        const int right = window.x + window.width + frame.right;
        return {right - static_cast<int>(GetParam().maximise_button_from_right * frame.top), window.y - frame.top / 2};
    }

    void double_click(Point at) {
        desktop().run("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) +
                      " click --repeat 2 --delay 80 1");
    }

    // Presses at `from`, moves by (dx, dy) in steps, and lets go.
    void drag(Point from, int dx, int dy) {
        std::string steps;
        for (int i = 1; i <= 5; ++i)
            steps += " mousemove " + std::to_string(from.x + dx * i / 5) + " " + std::to_string(from.y + dy * i / 5) +
                     " sleep 0.05";
        desktop().run("xdotool mousemove " + std::to_string(from.x) + " " + std::to_string(from.y) +
                      " sleep 0.1 mousedown 1 sleep 0.1" + steps + " mouseup 1");
    }

    std::string shot(const std::string& name) {
        return screenshot(std::string("window-") + GetParam().name + "-" + name, 0, 0, screen_width, screen_height)
            .string();
    }
};

TEST_P(MainWindowFrame, MaximisesByTitleBarAndRequestButNeverResizesByItsBorder) {
    const UserHome home = make_home(desktop(), "window");
    write_onboarded_settings(home);
    Program program(desktop(), home);
    XWindow window = main_window(program);
    EXPECT_EQ(window.width, 750);
    EXPECT_EQ(window.height, 550);
    const auto actions = atom_names(window.id, "_NET_WM_ALLOWED_ACTIONS");
    std::string listed;
    for (const auto& action : actions) listed += action + " ";
    std::printf("allowed actions: %s\n", listed.c_str());
    EXPECT_TRUE(contains(actions, "_NET_WM_ACTION_MAXIMIZE_HORZ")) << listed;
    if (GetParam().drops_resize) {
        EXPECT_FALSE(contains(actions, "_NET_WM_ACTION_RESIZE")) << listed;
    }
    shot("normal");

    // Dragging the right border, the bottom one and the lower right corner
    // outwards changes nothing. The maximise that follows is handled after
    // the drags, so the size it restores is the one the drags left.
    const auto frame = frame_extents(window.id).value_or(FrameExtents{});
    const int right = window.x + window.width + frame.right / 2;
    const int bottom = window.y + window.height + frame.bottom / 2;
    drag({right, window.y + window.height / 2}, 150, 0);
    drag({window.x + window.width / 2, bottom}, 0, 120);
    drag({right, bottom}, 150, 120);

    // An EWMH request, then a double click on the title bar, then the title
    // bar's button: each maximises, and the same way back restores.
    request_maximized(window.id, true);
    auto shown = wait_for(program, true);
    ASSERT_TRUE(shown) << "an EWMH request did not maximise the window";
    shot("maximised");
    request_maximized(window.id, false);
    shown = wait_for(program, false);
    ASSERT_TRUE(shown) << "the border drags resized the window, or the request did not restore it";

    double_click(title_bar(*shown));
    shown = wait_for(program, true);
    ASSERT_TRUE(shown) << "a double click on the title bar did not maximise the window";
    double_click(title_bar(*shown));
    shown = wait_for(program, false);
    ASSERT_TRUE(shown) << "a second double click did not restore the window";

    click(maximise_button(*shown), 1);
    shown = wait_for(program, true);
    ASSERT_TRUE(shown) << "the title bar's maximise button did not maximise the window";
    click(maximise_button(*shown), 1);
    shown = wait_for(program, false);
    ASSERT_TRUE(shown) << "the maximise button did not restore the window";

    // Every page maximised, in the dark theme and the settings and home
    // pages (sliders, check boxes) in the light one too.
    ASSERT_EQ(desktop().run("sqlite3 '" + (home.data_dir() / "murenta.db").string() +
                            "' \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                            "INSERT INTO transcriptions (text, duration_secs, language, model, favorite, created_at) "
                            "SELECT 'Ditado de teste nº ' || i, 1.5 * i, 'pt', 'base-q5_1', i % 4 = 0, "
                            "'2026-12-16 10:00:00' FROM n\""),
              0);
    request_maximized(shown->id, true);
    ASSERT_TRUE(wait_for(program, true));
    PageInspector& page = program.page("main");
    const auto show_page = [&](const std::string& label, const std::string& name) {
        open_page(page, label);
        const auto shown_page = page.evaluate(R"JS((async () => {
          const frame = () => new Promise((r) => requestAnimationFrame(r));
          for (let i = 0; i < 600; i++) {
            await frame();
            const main = document.querySelector('main');
            if (main && main.innerText.trim() !== '' && !document.querySelector('[data-testid=history-slot]')) {
              await frame();
              await frame();
              return main.innerText.slice(0, 40);
            }
          }
          return null;
        })())JS");
        EXPECT_FALSE(shown_page.is_null()) << label;
        // The web process paints a little after the page has laid out.
        std::this_thread::sleep_for(300ms);
        std::printf("screenshot: %s\n", shot(name).c_str());
    };
    for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
             {"Início", "home"}, {"Transcrever", "transcribe"}, {"Histórico", "history"}, {"Favoritos", "favorites"},
             {"Modelos", "models"}, {"Dicionário", "dictionary"}, {"Configurações", "settings"}})
        show_page(label, "maximised-" + name);
    page.evaluate(R"JS((() => {
      const theme = document.querySelector('select[aria-label=Tema]');
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(theme, 'light');
      theme.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    })())JS");
    ASSERT_TRUE(wait_until([&] { return page.evaluate("document.documentElement.classList.contains('theme-invert')").get<bool>(); }, 10s));
    show_page("Configurações", "maximised-settings-light");
    show_page("Início", "maximised-home-light");
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, MainWindowFrame,
                         ::testing::Values(WindowManagerCase{"openbox", WindowManager::openbox, 1.5, false},
                                           WindowManagerCase{"xfwm4", WindowManager::xfwm4, 1.5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murenta::e2e
