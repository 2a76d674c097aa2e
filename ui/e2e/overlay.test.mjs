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
  // Nothing of the page lies behind the card, so it blurs nothing.
  assert.deepEqual(card, { radius: "16px", blur: "none", border: "1px" });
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

test("visible with the state idle shows the card with an empty text", async () => {
  await show("idle");
  assert.deepEqual(await cardBox(), { x: 0, y: 150 - 24 - 54, width: 320, height: 54 });
});

test("hiding empties the window again", async () => {
  await show("idle", false);
  assert.equal(await overlay.page.getByTestId("overlay-card").count(), 0);
});

test("the light theme inverts the card and leaves the surroundings transparent", async () => {
  const light = await app.open({
    label: "overlay",
    viewport: { width: 320, height: 150 },
    answers: { get_settings: { theme: "light", onboardingDone: false } },
  });
  const { page } = light;
  await page.waitForFunction(() => document.documentElement.classList.contains("theme-invert"));
  await light.fake.emit("overlay-state", { visible: true, state: "done" });
  await page.getByTestId("overlay-card").waitFor();
  await app.shot(page, "overlay-done-light", { omitBackground: true });
  const png = await page.screenshot({ omitBackground: true });
  const [corner, ground] = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext("2d");
    ctx.drawImage(img, 0, 0);
    return [[...ctx.getImageData(2, 2, 1, 1).data], [...ctx.getImageData(20, 100, 1, 1).data]];
  }, png.toString("base64"));
  assert.equal(corner[3], 0, "the window above the card stays transparent");
  assert.ok(ground.slice(0, 3).every((v) => v > 200), `the card's ground turns light: ${ground}`);
  await page.close();
});

test("a refused overlay subscription keeps the card hidden and reaches the interface log", async () => {
  const { page, fake } = await app.open({
    label: "overlay",
    viewport: { width: 320, height: 150 },
    setup: (f) => f.refuseListen("overlay-state", "permissão negada"),
  });
  await page.waitForFunction(() => window.__fake.callsOf("log_frontend_error").length > 0);
  assert.deepEqual(await fake.calls("log_frontend_error"), [
    { cmd: "log_frontend_error", args: { message: "[unhandledrejection] permissão negada" } },
  ]);
  await fake.emit("overlay-state", { visible: true, state: "listening" });
  assert.equal(await page.getByTestId("overlay-card").count(), 0);
  await page.close();
});
