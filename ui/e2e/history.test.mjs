// The history list as a reader uses it at 100,000 and 1,000,000 entries (the
// second in the squeezed scroll box): keys held down, a queue of repeats that
// comes in after the key is up, the very end after End and after deleting
// the last entry, new dictations while reading the middle, and searches the
// database refuses.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { startHarness } from "./harness.mjs";
import { openLongHistory } from "./longHistory.mjs";


let app;
before(async () => {
  app = await startHarness();
});
after(async () => {
  await app?.close();
});

async function openHistory(total) {
  return openLongHistory(app, total);
}

// Runs in the page: the cards that reach into the list's view, top to
// bottom, with their ids and places relative to the view.
const inView = () => {
  const list = document.querySelector("[data-testid=history-list]");
  const view = list.getBoundingClientRect();
  return [...document.querySelectorAll("[data-testid=history-entry]")]
    .map((card) => ({ id: Number(card.querySelector("p")?.textContent.match(/nº (\d+)/)?.[1]), box: card.getBoundingClientRect() }))
    .filter(({ box }) => box.bottom > view.top && box.top < view.bottom)
    .sort((a, b) => a.box.top - b.box.top)
    .map(({ id, box }) => ({ id, top: box.top - view.top, bottom: box.bottom - view.top }));
};

const settle = (page) =>
  page.waitForFunction(
    () =>
      new Promise((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => done(!document.querySelector("[data-testid=history-slot]"))))),
  );

const firstInView = async (page) => {
  await settle(page);
  return (await page.evaluate(inView))[0].id;
};

const focusIsInList = (page) =>
  page.evaluate(() => document.querySelector("[data-testid=history-list]").contains(document.activeElement));

async function hold(page, key, repeats) {
  for (let i = 0; i <= repeats; i++) {
    await page.keyboard.down(key);
    await sleep(30);
  }
  await page.keyboard.up(key);
}

test("held keys scroll the list all along, and the focus stays in it as the cards go", async () => {
  for (const total of [100_000, 1_000_000]) {
    const { page, pageErrors } = await openHistory(total);
    // A card's button has the focus, as after a click or a Tab.
    await page.getByTestId("history-entry").nth(1).getByTitle("Editar").focus();
    // A page is about six cards of some 72 px, a line about half of one.
    for (const [key, repeats, cards] of [
      ["PageDown", 20, 20 * 5],
      ["ArrowDown", 40, 40 / 2],
      ["Space", 10, 10 * 5],
    ]) {
      const from = await firstInView(page);
      await hold(page, key, repeats);
      const moved = from - (await firstInView(page));
      assert.ok(moved >= cards * 0.8, `${total}: ${key} held for ${repeats} repeats moved ${moved} cards`);
      assert.ok(await focusIsInList(page), `${total}: the focus left the list after ${key}`);
    }
    // The cards in view follow each other: a page of the list's own, not of the squeezed box.
    const cards = await page.evaluate(inView);
    assert.ok(cards.every((c, i) => i === 0 || c.id === cards[i - 1].id - 1), JSON.stringify(cards));
    await page.keyboard.press("Home");
    assert.equal(await firstInView(page), total);
    assert.deepEqual(pageErrors, []);
    await page.close();
  }
});

test("repeats queued behind a busy page move the list a step at most once they come in", async () => {
  const { page } = await openHistory(100_000);
  await page.getByTestId("history-entry").first().locator("p").click();
  const cdp = await page.context().newCDPSession(page);
  const key = { key: "ArrowDown", code: "ArrowDown", windowsVirtualKeyCode: 40, nativeVirtualKeyCode: 40 };
  await cdp.send("Input.dispatchKeyEvent", { type: "keyDown", ...key, timestamp: Date.now() / 1000 });
  await settle(page);
  const top = () => page.evaluate(() => document.querySelector("[data-testid=history-list]").scrollTop);
  const before = await top();
  // The page is busy for 1.5 s while the key is held and let go.
  const busy = page.evaluate(() => {
    const t0 = performance.now();
    while (performance.now() - t0 < 1500);
  });
  await sleep(100);
  const sent = [];
  for (let i = 0; i < 30; i++) {
    sent.push(cdp.send("Input.dispatchKeyEvent", { type: "keyDown", ...key, autoRepeat: true, timestamp: Date.now() / 1000 }));
    await sleep(30);
  }
  sent.push(cdp.send("Input.dispatchKeyEvent", { type: "keyUp", ...key, timestamp: Date.now() / 1000 }));
  await busy;
  await Promise.all(sent);
  await sleep(500);
  await settle(page);
  const moved = (await top()) - before;
  assert.ok(moved <= 2 * 40, `the list moved ${moved} px after the key was up`);
  await page.close();
});

test("End reaches the very end at once, and deleting the last entry there leaves no blank", async () => {
  for (const total of [100_000, 1_000_000]) {
    const { page } = await openHistory(total);
    await page.getByTestId("history-entry").first().locator("p").click();
    await page.keyboard.press("End");
    const end = await atEndIn(page, 1);
    assert.ok(end.last === 1 && end.gap >= 0 && end.gap < 8 && end.belowBox <= 1, `${total}, End: ${JSON.stringify(end)}`);
    await app.shot(page, `history-end-${total}`);

    await page
      .getByTestId("history-entry")
      .filter({ has: page.locator("p", { hasText: /^Ditado nº 1$/ }) })
      .getByTitle("Excluir")
      .click();
    await page.getByTestId("history-count").filter({ hasText: String(total - 1) }).waitFor();
    await page.getByText("Ditado nº 1", { exact: true }).waitFor({ state: "detached" });
    const deleted = await atEndIn(page, 2);
    assert.ok(deleted.last === 2 && deleted.gap >= 0 && deleted.gap < 8, `${total}, deleted: ${JSON.stringify(deleted)}`);
    await app.shot(page, `history-end-deleted-${total}`);
    await page.close();
  }
});

// Where the list's last card in view stands once entry `id` is drawn and the page has settled.
async function atEndIn(page, id) {
  await page.getByText(`Ditado nº ${id}`, { exact: true }).waitFor();
  await settle(page);
  await settle(page);
  return page.evaluate(
    ([id, inViewText]) => {
      const cards = new Function(`return (${inViewText})()`)();
      const list = document.querySelector("[data-testid=history-list]");
      const last = cards.at(-1);
      return { id, last: last.id, gap: list.clientHeight - last.bottom, belowBox: list.scrollHeight - list.scrollTop - list.clientHeight };
    },
    [id, inView.toString()],
  );
}

test("new dictations leave the cards being read where they are, wherever the view cuts them, and show at the top", async () => {
  for (const total of [100_000, 1_000_000]) {
    const { page, fake } = await openHistory(total);
    // A busy page, as on a loaded machine: the cards that a reload moved
    // to other places are measured again a frame or more after it.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
    await page.evaluate(() => {
      const list = document.querySelector("[data-testid=history-list]");
      list.scrollTop = (list.scrollHeight - list.clientHeight) / 2;
    });
    await settle(page);
    await page.getByTestId("history-entry").nth(2).locator("p").click();
    let added = 0;
    // Every fifth card is a line taller: the view's top is swept across ten
    // arrow steps of 40 px, more than five cards; then the very end, where
    // the entries come in before the count that makes room for them.
    for (let step = 0; step <= 10; step++) {
      if (step > 0) await page.keyboard.press(step < 10 ? "ArrowDown" : "End");
      await settle(page);
      const before = await page.evaluate(inView);
      for (let again = 0; again < 2; again++) {
        added += 1;
        await page.evaluate(() => {
          window.__top += 1;
        });
        await fake.emit("history-updated", null);
        await page.getByTestId("history-count").filter({ hasText: String(total + added) }).waitFor();
        await settle(page);
        await settle(page);
        const now = await page.evaluate(inView);
        const moved = before
          .map(({ id, top }) => ({ id, by: (now.find((c) => c.id === id)?.top ?? Infinity) - top }))
          .filter(({ by }) => Math.abs(by) > 1);
        assert.deepEqual(moved, [], `${total}, step ${step}, dictation ${added}: ${JSON.stringify(before[0])}`);
      }
    }
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    await page.keyboard.press("Home");
    await settle(page);
    await page.evaluate(() => {
      window.__top += 1;
    });
    await fake.emit("history-updated", null);
    await page.getByTestId("history-count").filter({ hasText: String(total + added + 1) }).waitFor();
    await settle(page);
    assert.equal((await page.evaluate(inView))[0].id, total + added + 1);
    await page.close();
  }
});

test("in the squeezed box the browser's own short scrolls move the list as many of its pixels: a drawn card scrolled into view shows, a wheel step moves a step", async () => {
  const { page } = await openHistory(1_000_000);
  await page.evaluate(() => {
    const list = document.querySelector("[data-testid=history-list]");
    list.scrollTop = (list.scrollHeight - list.clientHeight) / 2;
  });
  await settle(page);
  // The topmost card drawn lies above the view, as a link's or a find's target would.
  const id = await page.evaluate(() => {
    const card = document.querySelector("[data-testid=history-entry]");
    card.scrollIntoView({ block: "center" });
    return Number(card.querySelector("p").textContent.match(/nº (\d+)/)[1]);
  });
  await settle(page);
  const shown = await page.evaluate(inView);
  assert.ok(shown.some((c) => c.id === id), `${id} scrolled into view, shown: ${shown.map((c) => c.id)}`);
  const list = await page.getByTestId("history-list").boundingBox();
  await page.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
  for (const dy of [100, -100]) {
    const cards = await page.evaluate(inView);
    const before = cards[Math.floor(cards.length / 2)];
    const top = await page.evaluate(() => document.querySelector("[data-testid=history-list]").scrollTop);
    await page.mouse.wheel(0, dy);
    await page.waitForFunction((t) => document.querySelector("[data-testid=history-list]").scrollTop !== t, top);
    await settle(page);
    const by = (await page.evaluate(inView)).find((c) => c.id === before.id)?.top - before.top;
    assert.ok(Math.abs(by + dy) <= 2, `a wheel step of ${dy} moved card ${before.id} by ${by}`);
  }
  await page.close();
});

test("a search the database refuses, or a failed reload, shows its failure and no stale list", async () => {
  const { page, fake } = await openHistory(400);
  const search = page.getByLabel("Pesquisar");
  await search.fill("12");
  await page.getByText("Ditado nº 312", { exact: true }).waitFor();
  for (const query of ["y".repeat(50_000), "😀".repeat(12_500)]) {
    await search.fill(query);
    await page.getByText("LIKE or GLOB pattern too complex").waitFor();
    assert.equal(await page.getByTestId("history-entry").count(), 0);
    assert.equal(await page.getByTestId("history-count").innerText(), "0");
  }
  await app.shot(page, "history-search-refused");
  // The Part's LIKE rules stay: 12,499 emoji are a pattern SQLite takes.
  await search.fill("😀".repeat(12_499));
  await page.getByText("Nenhum resultado para esta busca.").waitFor();
  await search.fill("");
  await page.getByText("Ditado nº 400", { exact: true }).waitFor();
  await fake.fail("get_history", "database is locked");
  await fake.emit("history-updated", null);
  await page.getByText("database is locked").waitFor();
  assert.equal(await page.getByTestId("history-entry").count(), 0);
  await page.close();
});
