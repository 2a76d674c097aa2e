// The history list of 100,000 and 1,000,000 entries on the real program,
// with real keys, clicks and dictations: a held PageDown scrolls it all along
// after a click on a card, End reaches its very end at once, deleting the
// last entry there leaves no blank under the new last card, dictations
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

class HistoryList : public EndToEnd {
protected:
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
