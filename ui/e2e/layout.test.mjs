import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { onboardedSettings, startHarness } from "./harness.mjs";

// The same table the unit test of the icon set checks against.
const lucideSvgAttributes = JSON.parse(
  readFileSync(new URL("../src/test/lucideSvgAttributes.json", import.meta.url), "utf8"),
);

let app;
before(async () => {
  app = await startHarness();
});
after(async () => {
  await app?.close();
});

const views = ["Início", "Transcrever", "Histórico", "Favoritos", "Modelos", "Dicionário", "Configurações"];

test("the main window shows the sidebar and the home page", async () => {
  const { page, pageErrors } = await app.open();
  await page.getByRole("button", { name: "Início" }).waitFor();
  const names = await page.locator("aside button").allInnerTexts();
  assert.deepEqual(names, [...views, "Ajuda"]);
  const aside = await page.locator("aside").boundingBox();
  assert.deepEqual(aside, { x: 0, y: 0, width: 224, height: 640 });
  const look = await page.evaluate(() => {
    const body = getComputedStyle(document.body);
    const active = getComputedStyle(document.querySelector("aside nav button"));
    return { font: body.fontFamily, select: body.userSelect, ground: getComputedStyle(document.querySelector("#root > div")).backgroundColor, active: active.backgroundColor };
  });
  assert.equal(look.font, '"Segoe UI", Inter, system-ui, -apple-system, sans-serif');
  assert.equal(look.select, "none");
  assert.equal(look.ground, "oklch(0.141 0.005 285.823)");
  assert.match(look.active, /^oklab\(0\.274 [-0-9.e]+ [-0-9.e]+ \/ 0\.8\)$/);
  await app.shot(page, "main-home");
  for (const view of views.slice(1)) {
    await page.getByRole("button", { name: view, exact: true }).click();
    await page.getByRole("heading", { name: view }).waitFor();
  }
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("icons are inline SVG with Lucide's attributes and class list", async () => {
  const { page } = await app.open();
  await page.getByRole("button", { name: "Início" }).waitFor();
  const icons = await page.locator("aside svg").evaluateAll((svgs) =>
    svgs.map((s) => ({
      attrs: Object.fromEntries([...s.attributes].map((a) => [a.name, a.value])),
      box: [s.getBoundingClientRect().width, s.getBoundingClientRect().height],
      stroke: getComputedStyle(s).stroke,
      color: getComputedStyle(s).color,
    })),
  );
  const classes = icons.map((i) => i.attrs.class);
  assert.deepEqual(classes, [
    "lucide lucide-mic h-4 w-4 text-white",
    "lucide lucide-house h-4 w-4",
    "lucide lucide-mic h-4 w-4",
    "lucide lucide-rotate-ccw-clock h-4 w-4",
    "lucide lucide-star h-4 w-4",
    "lucide lucide-bot h-4 w-4",
    "lucide lucide-book-open h-4 w-4",
    "lucide lucide-settings h-4 w-4",
    "lucide lucide-circle-question-mark h-4 w-4",
  ]);
  for (const icon of icons) {
    const { class: _c, ...attrs } = icon.attrs;
    assert.deepEqual(attrs, lucideSvgAttributes);
    assert.deepEqual(icon.box, [16, 16]);
    assert.equal(icon.stroke, icon.color);
  }
  await page.close();
});

test("the light theme inverts the whole page and keeps the accents' hue", async () => {
  const { page } = await app.open({ answers: { get_settings: { ...onboardedSettings(), theme: "light" } } });
  await page.getByRole("button", { name: "Início" }).waitFor();
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).filter), "invert(1) hue-rotate(180deg)");
  const path = await app.shot(page, "main-home-light");
  assert.ok(path);
  // The ground turns near-white and the brand square stays blue-violet.
  const [ground, brand] = await Promise.all([pixel(page, 600, 400), pixel(page, 36, 40)]);
  assert.ok(ground.every((c) => c > 235), `ground ${ground}`);
  assert.ok(brand[2] > brand[0] && brand[2] > brand[1], `brand ${brand}`);
  await page.close();
});

test("system theme under a light system preference inverts too, the dark one does not", async () => {
  for (const [colorScheme, inverted] of [["light", true], ["dark", false]]) {
    const { page } = await app.open({ colorScheme, answers: { get_settings: { ...onboardedSettings(), theme: "system" } } });
    await page.getByRole("button", { name: "Início" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("theme-invert")), inverted);
    await page.close();
  }
});

test("sliders show their track filled to the thumb, unticked boxes an empty bordered box, in both themes", async () => {
  for (const theme of ["dark", "light"]) {
    const { page } = await app.open({
      viewport: { width: 750, height: 550 },
      answers: { get_settings: { ...onboardedSettings(), theme, micGain: 2.5 } },
    });
    await page.getByRole("button", { name: "Configurações", exact: true }).click();
    await page.getByLabel("Ganho do microfone").scrollIntoViewIfNeeded();
    const gain = await page.getByLabel("Ganho do microfone").boundingBox();
    const middle = gain.y + gain.height / 2;
    // Dark: the filled part indigo-500, the rest zinc-700 against the zinc-900 card.
    const light = theme === "light";
    const sum = ([r, g, b]) => r + g + b;
    const near = (rgb, [r, g, b], by = 24) =>
      Math.abs(rgb[0] - r) <= by && Math.abs(rgb[1] - g) <= by && Math.abs(rgb[2] - b) <= by;
    const seen = (rgb) => (light ? rgb.map((c) => 255 - c) : rgb);
    const [filled, rest, card] = await Promise.all([
      pixel(page, gain.x + gain.width * 0.2, middle),
      pixel(page, gain.x + gain.width * 0.8, middle),
      pixel(page, gain.x + gain.width * 0.8, middle + 6),
    ]);
    assert.ok(filled[2] > filled[0] + 30 && filled[2] > filled[1] + 30, `${theme}: filled part ${filled}`);
    assert.ok(near(seen(rest), [63, 63, 70]), `${theme}: unfilled track ${rest}`);
    assert.ok(Math.abs(rest[0] - card[0]) > 25, `${theme}: track ${rest} on card ${card}`);

    const box = async (label) => {
      await page.getByLabel(label).scrollIntoViewIfNeeded();
      const b = await page.getByLabel(label).boundingBox();
      // The row through the box's middle, from just left of it: its border is the row's brightest.
      const row = await strip(page, Math.floor(b.x) - 1, b.y + b.height / 2, 4);
      const edge = row.reduce((a, c) => (sum(seen(c)) > sum(seen(a)) ? c : a));
      return { inside: seen(await pixel(page, b.x + b.width / 2, b.y + b.height / 2 + 2)), edge, seenEdge: seen(edge) };
    };
    const unticked = await box("Ativada");
    assert.ok(unticked.inside.every((c) => c < 45), `${theme}: inside of an unticked box ${unticked.inside}`);
    assert.ok(unticked.seenEdge.every((c) => c > 70), `${theme}: border of an unticked box ${unticked.edge}`);
    const ticked = await box("Feedback sonoro ao iniciar/parar gravação");
    assert.ok(ticked.edge[2] > ticked.edge[0] + 30, `${theme}: border of a ticked box ${ticked.edge}`);
    await app.shot(page, `settings-controls-${theme}`);
    await page.close();
  }
});

test("the loading screen shows the failure and its retry", async () => {
  const { page, fake } = await app.open({
    setup: (f) => f.fail("get_settings", "configurações ilegíveis").fail("get_stt_status", "status indisponível"),
  });
  await page.getByRole("button", { name: "Tentar novamente" }).waitFor();
  assert.equal(await page.getByText("status indisponível").count(), 1);
  await app.shot(page, "loading-error");
  await fake.answer("get_settings", onboardedSettings());
  await page.getByRole("button", { name: "Tentar novamente" }).click();
  await page.getByRole("button", { name: "Início" }).waitFor();
  await page.close();
});

test("an uncaught error reaches the interface log", async () => {
  const { page, fake } = await app.open();
  await page.getByRole("button", { name: "Início" }).waitFor();
  await page.evaluate(() => setTimeout(() => Promise.reject("x"), 0));
  await page.waitForFunction(() => window.__fake.callsOf("log_frontend_error").length > 0);
  assert.deepEqual(await fake.calls("log_frontend_error"), [
    { cmd: "log_frontend_error", args: { message: "[unhandledrejection] x" } },
  ]);
  await page.close();
});


// One pixel of a screenshot, read back through a canvas in the page.
async function pixel(page, x, y) {
  return (await strip(page, x, y, 1))[0];
}

// A row of `width` pixels from (x, y), each as [r, g, b].
async function strip(page, x, y, width) {
  const png = await page.screenshot({ clip: { x, y, width, height: 1 } });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = 1;
    const ctx = c.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const data = ctx.getImageData(0, 0, img.width, 1).data;
    return Array.from({ length: img.width }, (_, i) => [...data.slice(i * 4, i * 4 + 3)]);
  }, png.toString("base64"));
}
