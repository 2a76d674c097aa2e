// The global shortcut as a place on the keyboard: set and pressed under
// layouts with and without Latin letters, a German one and a two-language one
// switched by its group key, a refused change that keeps the old shortcut,
// and the pages telling the user when no shortcut could be registered.
#include <initializer_list>

#include "e2e/end_to_end.h"
// After GoogleTest: Xlib defines None, Bool and Status as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace murenta::e2e {
namespace {

// Key codes of the suite's (evdev) keyboard: the places, not what they type.
constexpr int kControl = 37;
constexpr int kAlt = 64;
constexpr int kShift = 50;
constexpr int kKeyQ = 24;  // right of Tab
constexpr int kKeyE = 26;
constexpr int kKeyZ = 52;  // right of the left Shift; "y" on a German keyboard
constexpr int kDigit7 = 16;
constexpr int kSpace = 65;

// Another program on the desktop: it holds key combinations, as a desktop's
// own shortcuts do, and presses keys by their place as the user's fingers do.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("the other X client cannot connect");
    }
    ~OtherClient() { XCloseDisplay(display_); }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    // Ctrl+Alt and the key, which no other client may take while it is held.
    void hold(int keycode) {
        XGrabKey(display_, keycode, ControlMask | Mod1Mask, DefaultRootWindow(display_), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(display_, False);
    }
    void let_go(int keycode) {
        XUngrabKey(display_, keycode, ControlMask | Mod1Mask, DefaultRootWindow(display_));
        XSync(display_, False);
    }

    // Presses the keys in order and lets them go in reverse.
    void tap(std::initializer_list<int> keycodes) {
        for (const int code : keycodes) XTestFakeKeyEvent(display_, static_cast<unsigned>(code), True, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(100ms);
        for (auto it = std::rbegin(keycodes); it != std::rend(keycodes); ++it)
            XTestFakeKeyEvent(display_, static_cast<unsigned>(*it), False, CurrentTime);
        XSync(display_, False);
    }

    int group() const {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.group;
    }

private:
    Display* display_;
};

class ShortcutLayout : public EndToEnd {
protected:
    // Taps Ctrl+Alt and the key; whether the program took it for its
    // shortcut: one more press and release in its log, and the recording
    // they started over.
    bool fires(const Program& program, OtherClient& keyboard, int keycode) {
        const auto counts = [&] {
            const std::string log = program.log();
            return std::array<std::size_t, 3>{count_of(log, "[murenta] atalho pressionado: iniciando gravação"),
                                              count_of(log, "[murenta] atalho solto: finalizando gravação"),
                                              count_of(log, "[murenta] gravação finalizada: ") +
                                                  count_of(log, "[murenta] falha ao iniciar gravação: ")};
        };
        const auto before = counts();
        keyboard.tap({kControl, kAlt, keycode});
        return wait_until(
            [&] {
                const auto now = counts();
                return now[0] > before[0] && now[1] > before[1] && now[2] > before[2];
            },
            10s);
    }

    // The text of the element that `element` (a script expression) finds,
    // nothing when it finds none.
    static std::optional<std::string> text_of(PageInspector& page, const std::string& element) {
        const auto value = page.evaluate("(" + element + ")?.textContent ?? null");
        if (value.is_null()) return std::nullopt;
        return value.get<std::string>();
    }

    bool shows(PageInspector& page, const std::string& element, const std::optional<std::string>& text) {
        return wait_until([&] { return text_of(page, element) == text; }, 10s);
    }

    bool shows_within(PageInspector& page, const std::string& element, const std::string& part) {
        return wait_until([&] { return text_of(page, element).value_or("").find(part) != std::string::npos; }, 10s);
    }

    // The page's own capture of a new shortcut: its button, then the keys
    // as the main window receives them.
    static void capture_in_settings(PageInspector& page, const std::string& code) {
        page.evaluate(R"JS((async (code) => {
          const buttons = () => [...document.querySelectorAll('button')];
          // Capturing once the button says so, and its key listener is in
          // after the next frame.
          while (!buttons().some((b) => b.textContent.startsWith('Pressione'))) {
            buttons().find((b) => b.textContent.trim() === 'Alterar atalho')?.click();
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
          await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
          window.dispatchEvent(new KeyboardEvent('keydown', { code, key: code.replace(/^Key/, '').toLowerCase(),
                                                               ctrlKey: true, altKey: true, bubbles: true }));
          return true;
        }))JS" "(" + json(code).dump() + ")");
    }
};

json shortcut_setting(const std::string& key) {
    return {{"ctrl", true}, {"alt", true}, {"shift", false}, {"win", false}, {"key", key}};
}

TEST_F(ShortcutLayout, LettersDigitsAndSpaceFireUnderEveryLayoutAndARefusedChangeKeepsTheOldOne) {
    const UserHome home = make_home(desktop(), "shortcut-layouts");
    Program program(desktop(), home);
    auto& page = program.page("main");
    ASSERT_TRUE(shortcut_registered(program)) << program.log();
    OtherClient other;
    other.hold(kKeyQ);  // Ctrl+Alt+Q belongs to another program throughout

    struct Layout {
        std::string name;
        std::string setxkbmap;
        bool second_group;  // switched to with the layout's group key, Alt+Shift
    };
    const Layout layouts[] = {
        {"us", "-layout us", false},
        {"br", "-layout br", false},
        {"ru", "-layout ru", false},
        {"de", "-layout de", false},
        {"us,ru in its ru group", "-layout us,ru -option '' -option grp:alt_shift_toggle", true},
    };
    struct Shortcut {
        std::string key;
        std::string label;
        int keycode;
    };
    const Shortcut shortcuts[] = {{"KeyE", "Ctrl+Alt+E", kKeyE},
                                  {"KeyZ", "Ctrl+Alt+Z", kKeyZ},
                                  {"Digit7", "Ctrl+Alt+7", kDigit7},
                                  {"Space", "Ctrl+Alt+Space", kSpace}};
    const Shortcut* current = &shortcuts[3];
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_EQ(desktop().run("setxkbmap " + layout.setxkbmap), 0);
        if (layout.second_group) {
            other.tap({kAlt, kShift});
            ASSERT_TRUE(wait_until([&] { return other.group() == 1; }, 5s)) << "the group key did not switch";
        }
        std::vector<std::string> fired;
        // The one set under the layout before keeps its key.
        EXPECT_TRUE(fires(program, other, current->keycode)) << current->label << " after the switch; " << program.log();
        for (const auto& shortcut : shortcuts) {
            SCOPED_TRACE(shortcut.label);
            const auto reply = page.invoke("set_shortcut", {{"shortcut", shortcut_setting(shortcut.key)}});
            ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
            EXPECT_EQ(reply["value"], shortcut.label);
            current = &shortcut;
            if (fires(program, other, shortcut.keycode)) fired.push_back(shortcut.label);
            else ADD_FAILURE() << "did not fire; " << program.log();
        }
        // Refused, and the old shortcut still dictates.
        const auto refused = page.invoke("set_shortcut", {{"shortcut", shortcut_setting("KeyQ")}});
        EXPECT_FALSE(refused["ok"].get<bool>());
        EXPECT_EQ(refused.value("error", ""),
                  "atalho em uso por outro aplicativo: a combinação já está registrada por outro programa");
        const bool kept = fires(program, other, current->keycode);
        EXPECT_TRUE(kept) << current->label << " after the refused change; " << program.log();
        EXPECT_EQ(page.invoke("get_shortcut_warning").value("value", json()), nullptr) << "the old one came back";
        EXPECT_EQ(value_of(page, "get_default_shortcut"), current->label);
        std::string list;
        for (const auto& label : fired) list += (list.empty() ? "" : ", ") + label;
        figure("shortcuts that fired under " + layout.name + ": " + list + "; the refused Ctrl+Alt+Q " +
               (kept ? "kept " : "lost ") + current->label);
    }
    EXPECT_EQ(count_of(program.log(), "não existe neste teclado"), 0u);
    EXPECT_EQ(count_of(program.log(), "já está gravando"), 0u);
}

// Another program holds Ctrl+Alt+Space (and Ctrl+Alt+Q) when Murenta starts:
// the home page and the settings' shortcut row say so, also once a refused
// change could not bring the old shortcut back, until a shortcut registers.
TEST_F(ShortcutLayout, AShortcutHeldElsewhereAtStartIsToldOnThePagesUntilOneRegisters) {
    OtherClient other;
    other.hold(kSpace);
    other.hold(kKeyQ);
    const UserHome home = make_home(desktop(), "shortcut-held");
    write_onboarded_settings(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    ASSERT_TRUE(program.wait_for_log("[murenta] ATENÇÃO: atalho global Ctrl+Alt+Space já está em uso", 20s))
        << program.log();

    const std::string held =
        "atalho global Ctrl+Alt+Space já está em uso (a combinação já está registrada por outro programa). O app "
        "abrirá sem o atalho — troque em Configurações.";
    const std::string warning = "document.querySelector('[data-testid=shortcut-warning]')";
    const std::string header = "document.querySelector('header')";
    EXPECT_TRUE(shows(page, warning, held)) << text_of(page, "document.body").value_or("no page");
    EXPECT_TRUE(shows_within(page, header, "Sem atalho")) << text_of(page, header).value_or("no header");
    EXPECT_TRUE(shows_within(page, header, "Ctrl+Alt+Space"));
    const auto window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(window);
    screenshot("home-shortcut-held-elsewhere", window->x, window->y, window->width, window->height);

    open_page(page, "Configurações");
    const std::string row =
        "document.querySelector('[data-testid=shortcut-label]')?.closest('section')"
        "?.querySelector('[data-testid=shortcut-warning]')";
    EXPECT_TRUE(shows(page, row, held));

    // A change to another held combination: refused, and the old one cannot
    // come back either.
    capture_in_settings(page, "KeyQ");
    EXPECT_TRUE(shows(page, "document.querySelector('[data-testid=capture-error]')",
                      "atalho em uso por outro aplicativo: a combinação já está registrada por outro programa"));
    EXPECT_TRUE(shows(page, row,
                      "atalho global Ctrl+Alt+Space não foi registrado de novo (a combinação já está registrada por "
                      "outro programa). O app fica sem o atalho — troque em Configurações."));
    screenshot("settings-shortcut-lost", window->x, window->y, window->width, window->height);

    // Let go by the other program: the same combination registers, the
    // warnings go and the keys dictate.
    other.let_go(kSpace);
    capture_in_settings(page, "Space");
    EXPECT_TRUE(shows(page, "document.querySelector('[data-testid=capture-error]')", std::nullopt));
    EXPECT_TRUE(shows(page, "document.querySelector('[data-testid=shortcut-label]')", "Ctrl+Alt+Space"));
    EXPECT_TRUE(shows(page, row, std::nullopt));
    open_page(page, "Início");
    EXPECT_TRUE(shows_within(page, header, "Ativo"));
    EXPECT_TRUE(shows(page, warning, std::nullopt));
    EXPECT_TRUE(fires(program, other, kSpace)) << program.log();
}

}  // namespace
}  // namespace murenta::e2e
