import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startHarness } from "./harness.mjs";

let app;
before(async () => {
  app = await startHarness();
});
after(async () => {
  await app?.close();
});

test("the main window shows the sidebar and the home page", async () => {
  const { page, pageErrors } = await app.open();
  await page.getByRole("button", { name: "Início" }).waitFor();
  const names = await page.locator("aside button").allInnerTexts();
  assert.deepEqual(names, ["Início", "Transcrever", "Histórico", "Favoritos", "Modelos", "Dicionário", "Configurações", "Ajuda"]);
  const box = await page.locator("aside").boundingBox();
  assert.equal(box.width, 224);
  await app.shot(page, "main-home");
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("the overlay card sits 24 px above the bottom of its 320 by 150 window", async () => {
  const { page, fake } = await app.open({ label: "overlay", viewport: { width: 320, height: 150 } });
  await page.waitForFunction(() => window.__fake.listenerCount("overlay-state") >= 1);
  await fake.emit("overlay-state", { visible: true, state: "listening" });
  const card = page.getByTestId("overlay-card");
  await card.waitFor();
  const box = await card.boundingBox();
  assert.deepEqual(box, { x: 0, y: 0, width: 320, height: 126 });
  await app.shot(page, "overlay-listening");
  await page.close();
});
