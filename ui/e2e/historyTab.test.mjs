// Tab through the history list at 60, 100,000 and 1,000,000 entries (the
// last in the squeezed scroll box) after End and after PageDown: the focus
// goes to the cards the reader sees, walks their controls and the cards
// below, scrolled in whole, and stays on its card as the list moves away.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { onboardedSettings, startHarness } from "./harness.mjs";
import { openLongHistory } from "./longHistory.mjs";

// Star, Copiar, Editar, Excluir.
const CONTROLS = 4;

let app;
before(async () => {
  app = await startHarness();
});
after(async () => {
  await app?.close();
});

async function openHistory(total, theme = "dark") {
  return openLongHistory(app, total, { answers: { get_settings: onboardedSettings({ theme }) } });
}

const settle = (page) =>
  page.waitForFunction(
    () =>
      new Promise((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => done(!document.querySelector("[data-testid=history-slot]"))))),
  );

// Runs in the page: where the focus is, and the cards that show whole in the list's view.
const focusState = () => {
  const list = document.querySelector("[data-testid=history-list]");
  const view = list.getBoundingClientRect();
  const top = view.top + list.clientTop;
  const bottom = top + list.clientHeight;
  const idOf = (card) => Number(card.querySelector("p")?.textContent.match(/nº (\d+)/)?.[1]);
  const whole = [...document.querySelectorAll("[data-testid=history-entry]")]
    .filter((card) => {
      const box = card.getBoundingClientRect();
      return box.top >= top - 1 && box.bottom <= bottom + 1;
    })
    .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
    .map(idOf);
  const ringed = (el) => getComputedStyle(el).outlineStyle !== "none" && parseFloat(getComputedStyle(el).outlineWidth) > 0;
  const active = document.activeElement;
  const card = active?.closest("[data-testid=history-entry]");
  const controls = card ? [...card.querySelectorAll("button")] : [];
  return {
    list: active === list,
    inList: list.contains(active),
    card: card ? idOf(card) : null,
    control: card ? controls.indexOf(active) : null,
    whole,
    ring: active === list ? ringed(list) : null,
    controlRing: card ? ringed(active) : null,
  };
};

async function tab(page, shift = false) {
  await page.keyboard.press(shift ? "Shift+Tab" : "Tab");
  await settle(page);
  return page.evaluate(focusState);
}

// Focuses the list as a click on a card's text does, then moves it with `keys`.
async function focusListAndMove(page, keys) {
  await page.getByTestId("history-entry").first().locator("p").click();
  for (const key of keys) await page.keyboard.press(key);
  await settle(page);
  await settle(page);
  const state = await page.evaluate(focusState);
  assert.ok(state.list, `the list has the focus: ${JSON.stringify(state)}`);
  return state;
}

const cases = [
  { total: 60, keys: ["End"], name: "End" },
  { total: 60, keys: ["PageDown"], name: "PageDown" },
  { total: 100_000, keys: ["End"], name: "End" },
  { total: 100_000, keys: Array(20).fill("PageDown"), name: "20 PageDown" },
  { total: 1_000_000, keys: ["End"], name: "End" },
  { total: 1_000_000, keys: Array(6).fill("PageDown"), name: "6 PageDown" },
  { total: 1_000_000, keys: Array(20).fill("PageDown"), name: "20 PageDown" },
];

test("Tab from the list reaches the cards in view, walks them and the cards below, and leaves past the last", async () => {
  for (const { total, keys, name } of cases) {
    const { page, pageErrors } = await openHistory(total);
    const at = `${total}, ${name}`;
    const seen = await focusListAndMove(page, keys);

    // Tab: the first control of the first card in view, the view unmoved.
    let state = await tab(page);
    assert.equal(state.card, seen.whole[0], `${at}: Tab from the list went to ${JSON.stringify(state)}, saw ${seen.whole}`);
    assert.equal(state.control, 0, at);
    assert.ok(state.controlRing, `${at}: the focused star shows no ring`);
    assert.deepEqual(state.whole, seen.whole, `${at}: the view moved`);

    // Through the card's controls, then each card in view, then the one below, scrolled in.
    const walk = seen.whole.length + 1;
    for (let card = 0; card < walk; card++) {
      const id = seen.whole[0] - card;
      for (let control = 0; control < CONTROLS; control++) {
        if (card > 0 || control > 0) state = await tab(page);
        if (id < 1) break;
        assert.ok(
          state.card === id && state.control === control && state.whole.includes(id),
          `${at}: Tab ${card * CONTROLS + control} reached ${JSON.stringify(state)}, wanted card ${id}, control ${control}`,
        );
      }
      if (id < 1) {
        // Past the very last card the focus leaves the list, as the browser's own order does.
        assert.ok(!state.inList, `${at}: Tab from the last card stayed in the list: ${JSON.stringify(state)}`);
        break;
      }
    }

    // Shift+Tab goes back up the same way.
    if (state.inList) {
      const id = state.card;
      state = await tab(page, true);
      assert.ok(state.card === id && state.control === CONTROLS - 2, `${at}: Shift+Tab reached ${JSON.stringify(state)}`);
    }
    assert.deepEqual(pageErrors, []);
    await page.close();
  }
});

test("Shift+Tab from the list reaches the last card in view, and goes up past the first, scrolled in", async () => {
  for (const total of [60, 1_000_000]) {
    const { page } = await openHistory(total);
    const seen = await focusListAndMove(page, ["PageDown", "PageDown"]);
    let state = await tab(page, true);
    const last = seen.whole.at(-1);
    assert.ok(state.card === last && state.control === CONTROLS - 1, `${total}: ${JSON.stringify(state)}, saw ${seen.whole}`);
    for (let i = 1; i < (seen.whole.length + 1) * CONTROLS; i++) state = await tab(page, true);
    const above = seen.whole[0] + 1;
    assert.ok(
      state.card === above && state.control === 0 && state.whole[0] === above,
      `${total}: wanted the first control of card ${above} whole at the top: ${JSON.stringify(state)}`,
    );
    await page.close();
  }
});

test("Tab from the header stops at the list first; Shift+Tab above the first card leaves the list for the header", async () => {
  const { page } = await openHistory(60);
  await page.getByTitle("Exportar histórico (JSON)").focus();
  let state = await tab(page);
  assert.ok(state.list && state.ring, JSON.stringify(state));
  state = await tab(page);
  assert.ok(state.card === 60 && state.control === 0, JSON.stringify(state));
  state = await tab(page, true);
  assert.equal(await page.evaluate(() => document.activeElement.title), "Exportar histórico (JSON)");
  await page.close();
});

test("Shift+Tab round from the page's top comes into the list at the last card in view, the view unmoved", async () => {
  for (const total of [60, 1_000_000]) {
    const { page } = await openHistory(total);
    const seen = await focusListAndMove(page, Array(6).fill("PageDown"));
    await page.locator("button").first().focus();
    // Out of the page, then round to its end.
    let state = await tab(page, true);
    for (let i = 0; i < 3 && !state.inList; i++) state = await tab(page, true);
    assert.ok(
      state.card === seen.whole.at(-1) && state.control === CONTROLS - 1 && state.controlRing !== null,
      `${total}: ${JSON.stringify(state)}, saw ${seen.whole}`,
    );
    assert.deepEqual(state.whole, seen.whole, `${total}: the view moved`);
    await page.close();
  }
});

test("a focused card stays focused as the list moves away from it, and Tab then comes back to the view", async () => {
  for (const total of [60, 1_000_000]) {
    const { page } = await openHistory(total);
    await page.getByTestId("history-entry").first().getByTitle("Editar").focus();
    for (const key of ["PageDown", "PageDown", "PageDown", "PageDown", "End"]) await page.keyboard.press(key);
    await settle(page);
    const state = await page.evaluate(focusState);
    assert.ok(state.card === total && state.control === 2, `${total}: the focus moved: ${JSON.stringify(state)}`);
    assert.ok(!state.whole.includes(total), `${total}: the list did not move: ${JSON.stringify(state)}`);
    // Space presses no button the reader cannot see.
    await page.keyboard.press("Space");
    await settle(page);
    assert.equal(await page.getByLabel("Texto da transcrição").count(), 0, `${total}: Space opened the editor out of view`);
    const next = await tab(page);
    assert.ok(next.card === state.whole[0] && next.control === 0, `${total}: ${JSON.stringify(next)}`);
    await page.close();
  }
});

test("the focused list shows its ring; screenshots of the card Tab focuses after End and after PageDown, in both themes", async () => {
  for (const theme of ["dark", "light"]) {
    for (const [name, keys] of [
      ["end", ["End"]],
      ["pagedown", Array(6).fill("PageDown")],
    ]) {
      const { page } = await openHistory(1_000_000, theme);
      const seen = await focusListAndMove(page, keys);
      assert.ok(seen.ring, `${theme}: the focused list shows no ring`);
      if (name === "end") await app.shot(page, `history-list-focused-${theme}`);
      const state = await tab(page);
      assert.equal(state.control, 0);
      await app.shot(page, `history-tab-after-${name}-${theme}`);
      await page.close();
    }
  }
});
