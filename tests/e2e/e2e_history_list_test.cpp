// The history list of 100,000 and 1,000,000 entries on the real program,
// with real keys, clicks and dictations: a held PageDown scrolls it all along
// after a click on a card, End reaches its very end at once, deleting the
// last entry there leaves no blank under the new last card, Tab after End
// and after PageDown goes through the cards in view, dictations
// leave the cards read in the middle where they are, wherever the view cuts
// them, and a search that the database refuses shows its failure, not the
// list before it.
#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

constexpr int entries = 1'000'000;

// Page scripts: the cards in the list's view, top to bottom; where an
// element is in the page.
constexpr const char* kInView = R"JS((() => {
  const list = document.querySelector('[data-testid=history-list]');
  const view = list.getBoundingClientRect();
  return [...document.querySelectorAll('[data-testid=history-entry]')]
    .map((card) => ({ id: Number(card.querySelector('p')?.textContent.match(/nº (\d+)/)?.[1]), box: card.getBoundingClientRect() }))
    .filter(({ box }) => box.bottom > view.top && box.top < view.bottom)
    .sort((a, b) => a.box.top - b.box.top)
    .map(({ id, box }) => ({ id, top: box.top - view.top, gapBelow: view.bottom - box.bottom }));
})())JS";

// Where the focus is: on the list itself, or on which control (0 the star,
// 3 "Excluir") of which card; the cards shown whole, top to bottom; whether
// the list, or the focused control, shows a focus ring.
constexpr const char* kFocus = R"JS((() => {
  const list = document.querySelector('[data-testid=history-list]');
  const top = list.getBoundingClientRect().top + list.clientTop;
  const bottom = top + list.clientHeight;
  const idOf = (card) => Number(card.querySelector('p')?.textContent.match(/nº (\d+)/)?.[1]);
  const whole = [...document.querySelectorAll('[data-testid=history-entry]')]
    .filter((card) => { const box = card.getBoundingClientRect(); return box.top >= top - 1 && box.bottom <= bottom + 1; })
    .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
    .map(idOf);
  const active = document.activeElement;
  const card = active?.closest('[data-testid=history-entry]');
  const ringed = (el) => getComputedStyle(el).outlineStyle !== 'none' && parseFloat(getComputedStyle(el).outlineWidth) > 0;
  return {
    list: active === list,
    inList: list.contains(active),
    card: card ? idOf(card) : null,
    control: card ? [...card.querySelectorAll('button')].indexOf(active) : null,
    whole,
    ring: ringed(list),
    controlRing: card ? ringed(active) : false,
  };
})())JS";

class HistoryList : public EndToEnd {
protected:
    json focus_state(PageInspector& page) {
        page.evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
        return page.evaluate(kFocus);
    }

    // Waits until the focus is on control `control` of card `id`, shown whole and ringed.
    bool focus_reaches(PageInspector& page, int id, int control, json& state) {
        return wait_until(
            [&] {
                state = focus_state(page);
                bool whole = false;
                for (const auto& shown : state["whole"]) whole |= shown == id;
                return state["card"] == id && state["control"] == control && whole && state["controlRing"].get<bool>();
            },
            30s);
    }

    // The cards shown whole once the list has stopped moving.
    json settled_view(PageInspector& page) {
        json was = focus_state(page)["whole"];
        (void)wait_until(
            [&] {
                json now = focus_state(page)["whole"];
                const bool same = now == was && !now.empty();
                was = now;
                return same;
            },
            30s);
        return was;
    }

    // The window in the dark theme and, through the class the light theme
    // puts on the page, in the light one.
    void screenshots(PageInspector& page, const XWindow& window, const std::string& name) {
        screenshot(name + "-dark", window.x, window.y, window.width, window.height);
        page.evaluate("document.documentElement.classList.add('theme-invert'), new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
        screenshot(name + "-light", window.x, window.y, window.width, window.height);
        page.evaluate("document.documentElement.classList.remove('theme-invert'), true");
    }

    json in_view(PageInspector& page) {
        // Two frames, so that what the last input moved is laid out.
        page.evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
        return page.evaluate(kInView);
    }

    // The screen point of the middle of the first element `selector` finds in the card of entry `id`.
    Point on_card(PageInspector& page, const XWindow& window, int id, const std::string& selector) {
        const auto at = page.evaluate(R"JS(((id, selector) => {
          const card = [...document.querySelectorAll('[data-testid=history-entry]')]
            .find((c) => c.querySelector('p')?.textContent.split('\n')[0] === 'Ditado nº ' + id);
          const box = card?.querySelector(selector)?.getBoundingClientRect();
          return box ? { x: box.x + box.width / 2, y: box.y + box.height / 2 } : null;
        }))JS" "(" + std::to_string(id) + ", " + json(selector).dump() + ")");
        if (at.is_null()) throw std::runtime_error("no card of entry " + std::to_string(id));
        return {window.x + static_cast<int>(at["x"].get<double>()), window.y + static_cast<int>(at["y"].get<double>())};
    }

    bool shows(PageInspector& page, int id) {
        for (const auto& card : in_view(page))
            if (card["id"] == id) return true;
        return false;
    }

    // A home with the wizard done, `count` entries in its history and, for
    // dictations, the test model.
    UserHome history_home(const std::string& name, int count, bool with_model) {
        UserHome home = make_home(desktop(), name);
        if (with_model) install_model(home);
        write_onboarded_settings(home);
        fill_history(home.data_dir() / "murenta.db", count);
        return home;
    }

    bool wait_for_count(PageInspector& page, int count) {
        return wait_until(
            [&] {
                return page.evaluate("document.querySelector('[data-testid=history-count]')?.textContent ?? ''") ==
                       std::to_string(count);
            },
            60s);
    }

    // Each card in view `before` is at the same place `after`, to a pixel.
    static void expect_in_place(const json& before, const json& after, const std::string& when) {
        for (const auto& card : before) {
            bool in_place = false;
            for (const auto& now : after)
                in_place |= now["id"] == card["id"] && std::abs(now["top"].get<double>() - card["top"].get<double>()) <= 1;
            EXPECT_TRUE(in_place) << when << ": card " << card["id"] << " moved: " << before.dump() << " then "
                                  << after.dump();
        }
    }
};

TEST_F(HistoryList, HeldKeysEndAndADeletionAtTheEndOfAMillionEntries) {
    ASSERT_TRUE(turn_auto_repeat_on());
    const UserHome home = history_home("history-list", entries, false);
    Program program(desktop(), home);
    auto& page = program.page("main");
    const auto window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(window);
    desktop().run("xdotool windowactivate --sync " + std::to_string(window->id) + " >/dev/null 2>&1");
    open_page(page, "Histórico");
    page.evaluate(R"JS((() => {
      // How late each key reaches the page, by the page's own clock.
      window.__keyAges = [];
      addEventListener('keydown', (e) => window.__keyAges.push(performance.now() - e.timeStamp), true);
      return true;
    })())JS");
    ASSERT_TRUE(wait_until([&] { return shows(page, entries); }, 60s));

    // A click on the second card's text, then PageDown held until the list
    // has gone a hundred cards down (some seventeen pages; it stopped after
    // three when the focus fell out of it), however slowly a busy machine
    // lets it go.
    click(on_card(page, *window, entries - 1, "p"), 1);
    const int before = in_view(page)[0]["id"].get<int>();
    const auto pressed = Clock::now();
    keys("keydown Next");
    const bool went_far = wait_until([&] { return before - in_view(page)[0]["id"].get<int>() > 100; }, 60s);
    const double held_ms = ms_between(pressed, Clock::now());
    keys("keyup Next");
    const auto ages = page.evaluate("window.__keyAges");
    double earliest = 1e9, latest = -1e9;
    for (const auto& age : ages) {
        earliest = std::min(earliest, age.get<double>());
        latest = std::max(latest, age.get<double>());
    }
    figure("PageDown held at 1,000,000 entries: a hundred cards down in " + ms_text(held_ms) + ", " +
           std::to_string(ages.size()) + " key events, reaching the page " + ms_text(earliest) + " to " +
           ms_text(latest) + " after their time stamps");
    EXPECT_TRUE(went_far) << "the list stopped moving while the key was held";
    EXPECT_TRUE(page.evaluate("document.querySelector('[data-testid=history-list]').contains(document.activeElement)")
                    .get<bool>())
        << "the focus left the list";

    // End, once: the last card ("Ditado nº 1") whole, at the bottom of the view.
    keys("key End");
    ASSERT_TRUE(wait_until([&] { return shows(page, 1); }, 30s));
    auto cards = in_view(page);
    EXPECT_EQ(cards.back()["id"], 1);
    const double end_gap = cards.back()["gapBelow"].get<double>();
    EXPECT_TRUE(end_gap >= 0 && end_gap < 8) << cards.dump();
    screenshot("history-end-1000000", window->x, window->y, window->width, window->height);

    // Its deletion by its own button: "Ditado nº 2" takes its place at the bottom.
    click(on_card(page, *window, 1, "button[title=Excluir]"), 1);
    ASSERT_TRUE(wait_until([&] { return !shows(page, 1) && shows(page, 2); }, 30s));
    ASSERT_TRUE(wait_for_count(page, entries - 1));
    cards = in_view(page);
    EXPECT_EQ(cards.back()["id"], 2);
    const double deleted_gap = cards.back()["gapBelow"].get<double>();
    EXPECT_TRUE(deleted_gap >= 0 && deleted_gap < 8) << cards.dump();
    screenshot("history-end-deleted-1000000", window->x, window->y, window->width, window->height);
}

// Tab from the list after End and after PageDown: the browser's own order
// went to a card drawn above the view, scrolled the squeezed box to it (a
// hundred cards up) and lost it as the window moved, so no Tab ever reached
// a card in view. Each card has four controls: the star, "Copiar", "Editar",
// "Excluir".
TEST_F(HistoryList, TabAfterEndAndPageDownGoesThroughTheCardsInViewOfAMillionEntries) {
    constexpr int controls = 4;
    const UserHome home = history_home("history-tab", entries, false);
    Program program(desktop(), home);
    auto& page = program.page("main");
    const auto window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(window);
    desktop().run("xdotool windowactivate --sync " + std::to_string(window->id) + " >/dev/null 2>&1");
    open_page(page, "Histórico");
    ASSERT_TRUE(wait_until([&] { return shows(page, entries); }, 60s));

    // End, then Tab: the first control of the first card shown whole, the
    // view unmoved; on through every control of the cards in view, and past
    // the very last card out of the list.
    click(on_card(page, *window, entries - 1, "p"), 1);
    ASSERT_TRUE(wait_until([&] { return focus_state(page)["list"].get<bool>(); }, 10s)) << focus_state(page).dump();
    keys("key End");
    ASSERT_TRUE(wait_until([&] { return shows(page, 1); }, 30s));
    const json at_end = settled_view(page);
    ASSERT_FALSE(at_end.empty());
    EXPECT_TRUE(focus_state(page)["ring"].get<bool>()) << "the focused list shows no ring";
    screenshots(page, *window, "history-list-focused-1000000");
    keys("key Tab");
    json state;
    ASSERT_TRUE(focus_reaches(page, at_end[0].get<int>(), 0, state)) << state.dump() << ", shown whole: " << at_end.dump();
    EXPECT_EQ(state["whole"], at_end) << "Tab moved the view";
    screenshots(page, *window, "history-tab-after-end-1000000");
    const int after_end = state["card"].get<int>();
    for (int id = at_end[0].get<int>(); id >= 1; --id)
        for (int control = id == at_end[0].get<int>() ? 1 : 0; control < controls; ++control) {
            keys("key Tab");
            ASSERT_TRUE(focus_reaches(page, id, control, state)) << "card " << id << ", control " << control << ": " << state.dump();
        }
    keys("key Tab");
    EXPECT_TRUE(wait_until([&] { return !focus_state(page)["inList"].get<bool>(); }, 30s))
        << "Tab from the last card stayed in the list: " << focus_state(page).dump();

    // Home, six PageDowns, Tab: the first card shown whole; through the
    // cards in view to the one below them, scrolled in whole.
    click(on_card(page, *window, 2, "p"), 1);
    ASSERT_TRUE(wait_until([&] { return focus_state(page)["list"].get<bool>(); }, 10s)) << focus_state(page).dump();
    keys("key Home");
    ASSERT_TRUE(wait_until([&] { return shows(page, entries); }, 30s));
    keys("key Next Next Next Next Next Next");
    ASSERT_TRUE(wait_until([&] { return in_view(page)[0]["id"].get<int>() < entries - 25; }, 30s));
    const json paged = settled_view(page);
    keys("key Tab");
    ASSERT_TRUE(focus_reaches(page, paged[0].get<int>(), 0, state)) << state.dump() << ", shown whole: " << paged.dump();
    EXPECT_EQ(state["whole"], paged) << "Tab moved the view";
    screenshots(page, *window, "history-tab-after-pagedown-1000000");
    const int after_page_down = state["card"].get<int>();
    const int below = paged.back().get<int>() - 1;
    for (int id = paged[0].get<int>(); id >= below; --id)
        for (int control = id == paged[0].get<int>() ? 1 : 0; control < controls; ++control) {
            keys("key Tab");
            ASSERT_TRUE(focus_reaches(page, id, control, state)) << "card " << id << ", control " << control << ": " << state.dump();
        }
    keys("key shift+Tab");
    ASSERT_TRUE(focus_reaches(page, below, controls - 2, state)) << state.dump();

    // The focused card stays focused as End takes the list away from it; Tab then comes back to the view.
    keys("key End");
    ASSERT_TRUE(wait_until([&] { return shows(page, 1); }, 30s));
    const json end_again = settled_view(page);
    state = focus_state(page);
    EXPECT_TRUE(state["card"] == below && state["control"] == controls - 2) << state.dump();
    keys("key Tab");
    EXPECT_TRUE(focus_reaches(page, end_again[0].get<int>(), 0, state)) << state.dump();
    figure("Tab at 1,000,000 entries: after End, card " + std::to_string(after_end) + " (shown whole " +
           at_end.front().dump() + " to " + at_end.back().dump() + "); after six PageDowns, card " +
           std::to_string(after_page_down) + " (shown whole " + paged.front().dump() + " to " + paged.back().dump() + ")");
}

// Every fifth card is a line taller. A reload after a dictation moves each
// card one place down, and a place's size, kept by place, was the card's
// before it until the card was measured again, a frame later: with a card
// cut by the view's top, that measure moved every card in view by a line.
// The view's top is swept across five cards, a dictation at each place, and
// then the list's very end, where the entries come in before the count that
// makes room for them below.
TEST_F(HistoryList, DictationsLeaveTheCardsReadInPlaceWhereverTheViewCutsThem) {
    const UserHome home = history_home("history-dictations", entries, true);
    Program program(desktop(), home);
    auto& page = program.page("main");
    const auto window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(window);
    open_page(page, "Histórico");
    ASSERT_TRUE(wait_until([&] { return shows(page, entries); }, 60s));
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    // The page's longest frame while a dictation reloads the list.
    page.evaluate(R"JS((() => {
      window.__longestFrame = 0;
      let last = performance.now();
      const frame = (now) => {
        window.__longestFrame = Math.max(window.__longestFrame, now - last);
        last = now;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      return true;
    })())JS");
    std::vector<double> longest_frames;
    constexpr int places = 11;
    for (int place = 0; place < places; ++place) {
        // The middle, as by the scroll bar; then an arrow key's 40 px of the
        // list's own further at each place (in the squeezed box a pixel of
        // the scroll bar is some ten of the list's); last, End. The keys are
        // the page's own events: the focus stays with the paste target.
        page.evaluate(R"JS(((place, last) => {
          const list = document.querySelector('[data-testid=history-list]');
          if (place === 0) list.scrollTop = Math.round((list.scrollHeight - list.clientHeight) / 2);
          else list.dispatchEvent(new KeyboardEvent('keydown', { key: place === last ? 'End' : 'ArrowDown', bubbles: true }));
          return true;
        }))JS" "(" + std::to_string(place) + ", " + std::to_string(places - 1) + ")");
        ASSERT_TRUE(wait_until([&] { return in_view(page).size() > 3 && (place < places - 1 || shows(page, 1)); }, 30s));
        const json before = in_view(page);
        dictate(page, wav);
        page.evaluate("window.__longestFrame = 0");
        ASSERT_TRUE(wait_for_count(page, entries + place + 1)) << program.log();
        const json after = in_view(page);
        longest_frames.push_back(page.evaluate("window.__longestFrame").get<double>());
        expect_in_place(before, after, "place " + std::to_string(place));
        if (place >= places - 2)
            screenshot(place == places - 1 ? "history-end-after-dictation-1000000" : "history-middle-after-dictations-1000000",
                       window->x, window->y, window->width, window->height);
    }
    std::sort(longest_frames.begin(), longest_frames.end());
    figure("A dictation's reload while 1,000,000 entries are read: the page's longest frame " +
           ms_text(longest_frames[longest_frames.size() / 2]) + " (median of " + std::to_string(places) + "), at most " +
           ms_text(longest_frames.back()));
}

TEST_F(HistoryList, ADictationLeavesTheMiddleInPlaceAndARefusedSearchShowsItsFailure) {
    constexpr int count = 100'000;
    const UserHome home = history_home("history-middle", count, true);
    Program program(desktop(), home);
    auto& page = program.page("main");
    open_page(page, "Histórico");
    ASSERT_TRUE(wait_until([&] { return shows(page, count); }, 60s));
    // Dragged to the middle, as by the scroll bar.
    page.evaluate(R"JS((() => {
      const list = document.querySelector('[data-testid=history-list]');
      list.scrollTop = (list.scrollHeight - list.clientHeight) / 2;
      return true;
    })())JS");
    ASSERT_TRUE(wait_until([&] { return shows(page, count / 2); }, 30s));
    const json before = in_view(page);
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(program.wait_for_log("[murenta] gravação iniciada", 10s)) << program.log();
    play(wav);
    keys("keyup ctrl+alt+space");
    ASSERT_TRUE(wait_for_count(page, count + 1)) << program.log();
    expect_in_place(before, in_view(page), "the dictation");

    // 50,000 characters: SQLite refuses the pattern.
    page.evaluate(R"JS((() => {
      const box = document.querySelector('input[aria-label=Pesquisar]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, 'y'.repeat(50000));
      box.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    })())JS");
    ASSERT_TRUE(wait_until([&] { return page.evaluate("document.body.innerText.includes('LIKE or GLOB pattern too complex')").get<bool>(); }, 30s));
    EXPECT_EQ(page.evaluate("document.querySelectorAll('[data-testid=history-entry]').length"), 0);
    const auto window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(window);
    screenshot("history-search-refused", window->x, window->y, window->width, window->height);
}

}  // namespace
}  // namespace murenta::e2e
