// Every text that comes from outside is shown as text: a fixture that would
// create elements (and run a script) if it were ever rendered as HTML.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startHarness } from "./harness.mjs";

const evil = `<img src=x onerror="window.__pwned=1"><b class="injected">x</b>`;
const tagged = (what) => `${what} ${evil}`;

let app;
before(async () => {
  app = await startHarness();
});
after(async () => {
  await app?.close();
});

async function assertInert(page) {
  const found = await page.evaluate(() => ({
    elements: document.querySelectorAll("img, b.injected, [onerror]").length,
    pwned: window.__pwned ?? null,
  }));
  assert.deepEqual(found, { elements: 0, pwned: null });
}

const hostile = {
  list_audio_devices: [{ name: tagged("mic"), isDefault: true }],
  get_history: [
    { id: 3, text: tagged("histórico"), durationSecs: 1, language: "pt", model: tagged("modelo"), favorite: true, createdAt: "2026-12-16 10:00:00" },
  ],
  get_dictionary: [tagged("palavra")],
  get_substitutions: [{ from: tagged("de"), to: tagged("para") }],
  get_cloud_stt: {
    enabled: true,
    keys: [{ id: "k1", label: tagged("chave"), provider: "openai", baseUrl: "https://x", model: "whisper-1", lastError: tagged("erro da chave"), healthy: false }],
    activeKeyId: "k1",
    backupKeyId: null,
  },
  get_stt_status: {
    loadedModel: null,
    models: [{ id: "base-q5_1", name: tagged("nome"), sizeLabel: tagged("tamanho"), installed: false, loaded: false }],
  },
  get_default_shortcut: tagged("atalho"),
};

test("the failure on the loading screen is shown as it is", async () => {
  const { page } = await app.open({
    setup: (f) => {
      const text = `falhou <img src=x onerror="window.__pwned=1"><b class="injected">x</b>`;
      f.fail("get_settings", text).fail("get_stt_status", text);
    },
  });
  await page.getByRole("button", { name: "Tentar novamente" }).waitFor();
  assert.equal(await page.getByText(tagged("falhou"), { exact: true }).count(), 1);
  await assertInert(page);
  await page.close();
});

test("every page keeps outside texts inert", async () => {
  const { page, fake } = await app.open({ answers: hostile });
  await page.getByRole("button", { name: "Início" }).waitFor();
  await fake.emit("transcription-result", { text: tagged("transcrição"), durationSecs: 2, inserted: false });
  await fake.emit("transcription-failed", { reason: tagged("falha") });
  await fake.emit("transcription-skipped", { reason: tagged("pulo") });
  await fake.emit("model-download-error", { reason: tagged("download") });
  for (const view of ["Início", "Transcrever", "Histórico", "Favoritos", "Modelos", "Dicionário", "Configurações"]) {
    await page.getByRole("button", { name: view, exact: true }).click();
    await page.waitForTimeout(300);
    await assertInert(page);
    await app.shot(page, `inert-${view}`);
  }
  await page.close();
});

test("an unknown overlay state is shown as its own text", async () => {
  const { page, fake } = await app.open({ label: "overlay", viewport: { width: 320, height: 150 } });
  await page.waitForFunction(() => window.__fake.listenerCount("overlay-state") >= 1);
  await fake.emit("overlay-state", { visible: true, state: evil });
  await page.getByText(evil, { exact: true }).waitFor();
  await assertInert(page);
  await page.close();
});
