import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startHarness } from "./harness.mjs";

let app;
let overlay;
before(async () => {
  app = await startHarness();
  overlay = await app.open({ label: "overlay", viewport: { width: 320, height: 150 } });
  await overlay.page.waitForFunction(() => window.__fake.listenerCount("overlay-state") >= 1);
});
after(async () => {
  await app?.close();
});

const show = (state, visible = true) => overlay.fake.emit("overlay-state", { visible, state });
const cardBox = () => overlay.page.getByTestId("overlay-card").boundingBox();

test("the window is empty and transparent while hidden", async () => {
  const { page } = overlay;
  assert.equal(await page.getByTestId("overlay-card").count(), 0);
  const background = await page.evaluate(() => [
    getComputedStyle(document.documentElement).backgroundColor,
    getComputedStyle(document.body).backgroundColor,
  ]);
  assert.deepEqual(background, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
  await app.shot(page, "overlay-hidden", { omitBackground: true });
});

test("listening fills the window: the card, the 198 px meter and the timer", async () => {
  const { page } = overlay;
  await page.evaluate(() => window.__fake.emit("audio-level", { level: 0.9 }));
  await show("listening");
  await page.getByText("Ouvindo...").waitFor();
  assert.deepEqual(await cardBox(), { x: 0, y: 0, width: 320, height: 126 });
  const meter = await page.getByTestId("overlay-meter").boundingBox();
  assert.deepEqual({ width: meter.width, height: meter.height, x: meter.x }, { width: 198, height: 36, x: 61 });
  const bars = await page.getByTestId("overlay-meter").locator("span").count();
  assert.equal(bars, 40);
  const card = await page.getByTestId("overlay-card").evaluate((el) => {
    const s = getComputedStyle(el);
    return { radius: s.borderTopLeftRadius, blur: s.backdropFilter, border: s.borderTopWidth };
  });
  assert.deepEqual(card, { radius: "16px", blur: "blur(8px)", border: "1px" });
  const timerFont = await page.getByTestId("overlay-timer").evaluate((el) => getComputedStyle(el).fontVariantNumeric);
  assert.equal(timerFont, "tabular-nums");
  await page.waitForTimeout(600);
  await app.shot(page, "overlay-listening", { omitBackground: true });
  await page.evaluate(() => window.__fake.emit("audio-level", { level: 0 }));
});

for (const [state, text] of [
  ["transcribing", "Transcrevendo..."],
  ["done", "Concluído"],
  ["nospeech", "Nenhuma fala detectada"],
  ["error", "Erro"],
]) {
  test(`${state}: a 54 px card 24 px above the bottom, without meter`, async () => {
    const { page } = overlay;
    await show(state);
    await page.getByText(text).waitFor();
    assert.deepEqual(await cardBox(), { x: 0, y: 150 - 24 - 54, width: 320, height: 54 });
    assert.equal(await page.getByTestId("overlay-meter").count(), 0);
    await app.shot(page, `overlay-${state}`, { omitBackground: true });
  });
}

test("hiding empties the window again", async () => {
  await show("idle", false);
  assert.equal(await overlay.page.getByTestId("overlay-card").count(), 0);
});
