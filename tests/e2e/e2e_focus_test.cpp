// The keyboard focus in the program's own web view, on a first run: the Tab
// goes round the wizard without leaving the page (where the window around
// the view would hold it for one press, with nothing shown as focused), and
// each button that takes its step away hands the focus to the control in
// its place, through to the main layout after "Tudo pronto".

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

// What the page's focus rests on; "(nada)" when nothing in the page has it.
constexpr const char* kFocused = R"JS((() => {
  const e = document.activeElement;
  if (!document.hasFocus() || !e || e === document.body) return "(nada)";
  return (e.getAttribute("aria-label") || e.textContent.trim()) + (e.disabled ? " (desativado)" : "");
})())JS";

TEST_F(EndToEnd, TheFocusStaysInTheWizardAndPassesToTheControlThatTakesAButtonsPlace) {
    const UserHome home = make_home(desktop(), "focus");
    Program program(desktop(), home);
    auto& page = program.page("main");
    const auto focused = [&] { return page.evaluate(kFocused).get<std::string>(); };
    ASSERT_TRUE(wait_until(
        [&] { return page.evaluate("!!document.querySelector('[aria-label=\"Passo 4\"]')").get<bool>(); }, 60s))
        << program.log();
    std::optional<XWindow> window;
    ASSERT_TRUE(wait_until([&] { return (window = window_titled(program.pid(), "Murenta")) && window->viewable; }, 30s));
    desktop().run("xdotool windowactivate --sync " + std::to_string(window->id) + " >/dev/null 2>&1");

    // Each key, then where the focus has to come to rest.
    const std::vector<std::pair<std::string, std::string>> walk = {
        {"Tab", "Começar"},
        {"Tab", "Passo 1"},
        {"Tab", "Passo 2"},
        {"Tab", "Passo 3"},
        {"Tab", "Passo 4"},
        {"Tab", "Começar"},  // round, not out of the page
        {"shift+Tab", "Passo 4"},
        {"Tab", "Começar"},
        {"Return", "Dispositivo de entrada"},
        {"Tab", "Testar microfone"},
        {"Tab", "Continuar"},
        {"Return", "Trocar"},
        {"Return", "Pressione a combinação..."},
        {"Escape", "Trocar"},
        {"Tab", "Voltar"},
        {"Tab", "Continuar"},
        {"Return", "Baixar modelo Base (~57 MB)"},  // an empty home has no model
        {"Tab", "Voltar"},
        {"Tab", "Tudo pronto"},
        {"Return", "Início"},
    };
    std::string at;
    for (const auto& [key, expected] : walk) {
        keys("key " + key);
        if (!wait_until([&] { return (at = focused()) == expected; }, 5s)) {
            ADD_FAILURE() << key << " left the focus on " << at << ", not on " << expected;
            break;
        }
    }
    screenshot("focus-after-wizard", window->x, window->y, window->width, window->height);
}

}  // namespace
}  // namespace murenta::e2e
