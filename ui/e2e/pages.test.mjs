// Every page and wizard step at the main window's size (750 by 550): nothing
// cut off or overlapping, the sliders and forms usable from the keyboard, an
// API key found nowhere in the page once added, and a screenshot of each.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startHarness } from "./harness.mjs";
import { longHistory } from "./longHistory.mjs";

const viewport = { width: 750, height: 550 };
const views = ["Início", "Transcrever", "Histórico", "Favoritos", "Modelos", "Dicionário", "Configurações"];
const evil = `<img src=x onerror="window.__pwned=1"><b class="injected">x</b>`;

let app;
before(async () => {
  app = await startHarness();
});
after(async () => {
  await app?.close();
});

const cloud = {
  enabled: true,
  keys: [
    { id: "k1", label: "Pessoal", provider: "groq", baseUrl: "https://api.groq.com/openai/v1", model: "whisper-large-v3-turbo", lastError: "HTTP 401: chave inválida", healthy: false },
    { id: "k2", label: "Trabalho", provider: "openai", baseUrl: "https://api.openai.com/v1", model: "whisper-1", lastError: "", healthy: true },
  ],
  activeKeyId: "k1",
  backupKeyId: "k2",
};

const busy = {
  get_cloud_stt: cloud,
  get_history: Array.from({ length: 12 }, (_, i) => ({
    id: 12 - i,
    text: i % 3 === 0 ? `Linha ${i}\ncom uma quebra e    brancos mantidos. ${"texto longo ".repeat(i)}` : `Ditado número ${12 - i}.`,
    durationSecs: 1.25 * i,
    language: "pt",
    model: "base-q5_1",
    favorite: i % 4 === 0,
    createdAt: `2026-12-16 10:${String(10 + i).padStart(2, "0")}:05`,
  })),
  get_dictionary: ["Murenta", "OpenCode", "ChatGPT", "Open Code", "whisper", "Zé", "ação"],
  get_substitutions: [
    { from: "mu renta", to: "Murenta" },
    { from: "vírgula", to: "," },
    { from: "ponto final", to: "." },
  ],
};

/** Controls of the visible part of the page that are cut, overflow their own box, or overlap each other. */
function layoutProblems(page) {
  return page.evaluate(() => {
    const area = document.querySelector("main") ?? document.querySelector("#root");
    const box = area.getBoundingClientRect();
    const problems = [];
    if (area.scrollWidth > area.clientWidth + 1) problems.push(`área rola na horizontal: ${area.scrollWidth} > ${area.clientWidth}`);
    const name = (e) => `${e.tagName.toLowerCase()}[${(e.getAttribute("aria-label") ?? e.title ?? "") || e.textContent.trim().slice(0, 30)}]`;
    const controls = [...area.querySelectorAll("button, input, select, textarea")]
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => [e, e.getBoundingClientRect()])
      .filter(([, r]) => r.width > 0 && r.height > 0);
    for (const [e, r] of controls) {
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) problems.push(`cortado: ${name(e)}`);
      if (e.tagName === "BUTTON" && e.scrollWidth > e.clientWidth + 1) problems.push(`texto transborda: ${name(e)}`);
    }
    for (let i = 0; i < controls.length; i++)
      for (let j = i + 1; j < controls.length; j++) {
        const [a, ra] = controls[i];
        const [b, rb] = controls[j];
        if (a.contains(b) || b.contains(a)) continue;
        const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (w > 0.5 && h > 0.5) problems.push(`sobrepostos: ${name(a)} e ${name(b)}`);
      }
    return problems;
  });
}

async function inert(page) {
  return page.evaluate(() => ({
    elements: document.querySelectorAll("img, b.injected, [onerror]").length,
    pwned: window.__pwned ?? null,
  }));
}

test("every page fits the main window, top to bottom", async () => {
  const { page, fake, pageErrors } = await app.open({ viewport, answers: busy });
  await page.getByRole("button", { name: "Início", exact: true }).waitFor();
  await fake.emit("transcription-result", { text: "Reunião às dez.\nLevar o relatório.", durationSecs: 3.4, inserted: true });
  await fake.emit("recording-stopped", { samples: 54400, durationSecs: 3.4 });
  await fake.emit("overlay-state", { visible: false, state: "idle" });
  for (const view of views) {
    await page.getByRole("button", { name: view, exact: true }).click();
    await page.waitForTimeout(350);
    // The page scrolls in the main area or, for some pages, in a column of its own.
    const scroller = await page.locator("main").evaluateHandle(
      (m) =>
        [m, ...m.querySelectorAll("*")].find(
          (e) => e.scrollHeight > e.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(e).overflowY),
        ) ?? m,
    );
    const height = await scroller.evaluate((e) => e.scrollHeight);
    for (let top = 0, n = 0; ; top += 450, n++) {
      await scroller.evaluate((e, y) => e.scrollTo(0, y), top);
      assert.deepEqual(await layoutProblems(page), [], `${view}, rolado a ${top}px`);
      await app.shot(page, `page-${view}${n ? `-${n}` : ""}`);
      if (top + 550 >= height) break;
    }
  }
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("the home page's device list, test and gain work from the keyboard", async () => {
  const { page, fake } = await app.open({ viewport, answers: { start_mic_test: null, set_mic_gain: null } });
  await page.getByRole("button", { name: "Início", exact: true }).waitFor();
  await page.getByLabel("Dispositivo de entrada").focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter"); // Testar
  await page.getByRole("button", { name: "Parar" }).waitFor();
  await fake.emit("audio-level", { level: 0.42 });
  await page.getByText("42%").waitFor();
  await app.shot(page, "home-mic-test");
  await page.getByLabel("Ganho do microfone").focus();
  await page.keyboard.press("ArrowRight");
  await page.getByText("1.5x").waitFor();
  assert.deepEqual((await fake.calls("set_mic_gain")).map((c) => c.args), [{ gain: 1.5 }]);
  assert.deepEqual((await fake.calls("start_mic_test")).map((c) => c.args), [{ deviceName: "Microfone interno" }]);
  await page.close();
});

test("settings: sliders, lists and the shortcut from the keyboard", async () => {
  const { page, fake } = await app.open({
    viewport,
    answers: { set_vad_sensitivity: null, set_record_mode: null, set_mic_gain: null, set_shortcut: "Ctrl+Shift+D" },
  });
  await page.getByRole("button", { name: "Configurações", exact: true }).click();
  await page.getByLabel("Sensibilidade VAD").focus();
  await page.keyboard.press("ArrowLeft");
  await page.getByText("80%").waitFor();
  await page.getByLabel("Ganho do microfone").focus();
  await page.keyboard.press("End");
  await page.getByText("4.0x").waitFor();
  await page.getByLabel("Modo de gravação").selectOption("toggle");
  assert.deepEqual((await fake.calls("set_vad_sensitivity")).map((c) => c.args), [{ sensitivity: 0.8 }]);
  assert.deepEqual((await fake.calls("set_mic_gain")).map((c) => c.args), [{ gain: 4 }]);
  assert.deepEqual((await fake.calls("set_record_mode")).map((c) => c.args), [{ mode: "toggle" }]);
  await page.getByRole("button", { name: "Alterar atalho" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Pressione a nova combinação..." }).waitFor();
  await app.shot(page, "settings-capturing");
  await page.keyboard.press("Control+Shift+KeyD");
  await page.getByText("Ctrl+Shift+D", { exact: true }).waitFor();
  await page.close();
});

test("a key added from the keyboard alone is found nowhere in the page afterwards", async () => {
  const SECRET = "sk-sentinela-7f3a9c1e5b";
  const { page, fake, consoleLines } = await app.open({
    viewport,
    answers: { get_cloud_stt: { enabled: false, keys: [], activeKeyId: null, backupKeyId: null }, set_cloud_stt_enabled: null },
    setup: (f) => {
      const stored = { enabled: false, keys: [], activeKeyId: null, backupKeyId: null };
      f.run("add_cloud_key", (a) => {
        const key = { id: "k0000019b2f3a4c5d", label: a.label || a.provider, provider: a.provider, baseUrl: a.baseUrl, model: a.model, apiKey: a.apiKey, lastError: "", healthy: true };
        stored.keys.push(key);
        stored.activeKeyId ??= key.id;
        return key;
      });
      f.run("get_cloud_stt", () => JSON.parse(JSON.stringify(stored)));
      f.run("set_cloud_stt_enabled", (a) => {
        stored.enabled = a.enabled;
        return null;
      });
    },
  });
  await page.getByRole("button", { name: "Configurações", exact: true }).click();
  const enable = page.getByLabel("Ativada");
  await enable.focus();
  await page.keyboard.press("Space");
  await page.getByLabel("Provedor").waitFor();
  await app.shot(page, "settings-cloud-form");
  await page.keyboard.press("Tab"); // provider list
  await page.keyboard.press("Tab"); // label
  await page.keyboard.type("Minha chave");
  await page.keyboard.press("Tab"); // API key
  await page.keyboard.type(SECRET);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("type")), "password");
  await page.keyboard.press("Enter");
  await page.getByTestId("cloud-key").waitFor();
  await app.shot(page, "settings-cloud-key-added");
  const added = (await fake.calls("add_cloud_key"))[0].args;
  assert.equal(added.apiKey, SECRET);
  assert.equal(added.label, "Minha chave");
  const leaks = await page.evaluate((secret) => {
    const inDom = document.documentElement.outerHTML.includes(secret);
    const inFields = [...document.querySelectorAll("input, textarea")].some((e) => e.value.includes(secret));
    const inText = document.body.innerText.includes(secret);
    return { inDom, inFields, inText };
  }, SECRET);
  assert.deepEqual(leaks, { inDom: false, inFields: false, inText: false });
  assert.equal(JSON.stringify(consoleLines).includes(SECRET), false);
  assert.deepEqual(await fake.calls("log_frontend_error"), []);
  await page.close();
});

test("switching the cloud off and on again keeps what the key form held, the typed key too", async () => {
  const SECRET = "sk-digitada-3c8e1f0a7d";
  const { page } = await app.open({
    viewport,
    setup: (f) => {
      const stored = { enabled: true, keys: [], activeKeyId: null, backupKeyId: null };
      f.run("get_cloud_stt", () => JSON.parse(JSON.stringify(stored)));
      f.run("set_cloud_stt_enabled", (a) => {
        stored.enabled = a.enabled;
        return null;
      });
    },
  });
  await page.getByRole("button", { name: "Configurações", exact: true }).click();
  await page.getByLabel("Provedor").selectOption("custom");
  await page.getByLabel("Nome").fill("Servidor da empresa");
  await page.getByLabel("Base URL").fill("https://stt.exemplo.com/v1");
  await page.getByLabel("Chave de API").focus();
  await page.keyboard.type(SECRET);
  const enable = page.getByLabel("Ativada");
  await enable.click();
  await page.getByLabel("Chave de API").waitFor({ state: "hidden" });
  assert.equal(await page.getByRole("button", { name: "Adicionar chave" }).isVisible(), false);
  await app.shot(page, "settings-cloud-off-form-hidden");
  await enable.click();
  await page.getByLabel("Chave de API").waitFor({ state: "visible" });
  await app.shot(page, "settings-cloud-on-again");
  assert.equal(await page.getByLabel("Chave de API").inputValue(), SECRET);
  assert.equal(await page.getByLabel("Nome").inputValue(), "Servidor da empresa");
  assert.equal(await page.getByLabel("Provedor").inputValue(), "custom");
  assert.equal(await page.getByLabel("Base URL").inputValue(), "https://stt.exemplo.com/v1");
  assert.equal(await page.evaluate((secret) => document.documentElement.outerHTML.includes(secret), SECRET), false);
  await page.close();
});

test("favourites: removing the star of the entry being edited closes its editor for good", async () => {
  const { page, fake } = await app.open({
    viewport,
    answers: { update_history_text: null },
    setup: (f) => {
      // Runs in the page: the list is written out here.
      const entries = [3, 2, 1].map((id) => ({
        id,
        text: `Ditado favorito ${id}.`,
        durationSecs: 1.5 * id,
        language: "pt",
        model: "base-q5_1",
        favorite: id !== 2,
        createdAt: `2026-12-16 10:1${id}:05`,
      }));
      window.__entries = entries;
      f.run("get_history", (a) =>
        entries
          .filter((e) => (!a.favoritesOnly || e.favorite) && e.text.includes(a.search ?? ""))
          .slice(a.offset ?? 0, a.limit == null ? undefined : (a.offset ?? 0) + a.limit),
      );
      f.run("toggle_favorite", (a) => {
        const entry = entries.find((e) => e.id === a.id);
        if (entry) entry.favorite = !entry.favorite;
        return null;
      });
    },
  });
  await page.getByRole("button", { name: "Favoritos", exact: true }).click();
  const cards = page.getByTestId("history-entry");
  // The store's first list holds every entry; the page's own load brings the two favourites.
  const cardCount = (n) => page.waitForFunction((m) => document.querySelectorAll("[data-testid=history-entry]").length === m, n);
  await cardCount(2);
  const first = cards.first();
  assert.equal(await first.locator("p").innerText(), "Ditado favorito 3.");
  await first.getByTitle("Editar").click();
  await page.getByLabel("Texto da transcrição").fill("meio editado");
  await app.shot(page, "favorites-editing");
  await first.getByTitle("Remover dos favoritos").click();
  await cardCount(1);
  assert.equal(await page.getByLabel("Texto da transcrição").count(), 0);
  await app.shot(page, "favorites-star-removed");

  // Starred again elsewhere: the entry comes back with its stored text.
  await page.evaluate(() => {
    window.__entries[0].favorite = true;
  });
  await fake.emit("history-updated", null);
  await cardCount(2);
  assert.equal(await page.getByLabel("Texto da transcrição").count(), 0);
  assert.equal(await cards.first().locator("p").innerText(), "Ditado favorito 3.");
  await app.shot(page, "favorites-entry-back");
  assert.deepEqual(await fake.calls("update_history_text"), []);
  await page.close();
});

test("history: search, edit and copy from the keyboard", async () => {
  const { page, fake } = await app.open({ viewport, answers: { ...busy, update_history_text: null, copy_to_clipboard: null } });
  await page.getByRole("button", { name: "Histórico", exact: true }).click();
  await page.getByLabel("Pesquisar").focus();
  await page.keyboard.type("ditado");
  await page.waitForTimeout(300);
  const searches = (await fake.calls("get_history")).map((c) => c.args.search);
  assert.deepEqual(searches.slice(-1), ["ditado"]);
  assert.equal(searches.filter((s) => s.startsWith("d")).length, 1);
  const first = page.getByTestId("history-entry").first();
  await first.getByTitle("Copiar").focus();
  await page.keyboard.press("Enter");
  await first.locator(".lucide-check").waitFor();
  await first.getByTitle("Editar").focus();
  await page.keyboard.press("Enter");
  await page.getByLabel("Texto da transcrição").focus();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(" (revisto)");
  await app.shot(page, "history-editing");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter"); // Salvar
  const saved = (await fake.calls("update_history_text")).map((c) => c.args);
  assert.equal(saved.length, 1);
  assert.match(saved[0].text, / \(revisto\)$/);
  await page.close();
});

test("a long history keeps only the cards near the view, down to its very last entry", async () => {
  for (const total of [100_000, 1_000_000]) {
    const { page, fake } = await app.open({ viewport, setup: longHistory });
    await page.evaluate((t) => {
      window.__top = t;
    }, total);
    await page.getByRole("button", { name: "Histórico", exact: true }).click();
    await page.getByText(`Ditado nº ${total}`, { exact: true }).waitFor();
    assert.equal(await page.getByTestId("history-count").innerText(), String(total));
    const drawn = () => page.evaluate(() => document.querySelectorAll("[data-testid=history-entry]").length);
    assert.ok((await drawn()) < 60, `cards in the document: ${await drawn()}`);

    // Dragged to the end: the oldest entry shows, with nothing left below it.
    await page.evaluate(() => {
      const list = document.querySelector("[data-testid=history-list]");
      list.scrollTop = list.scrollHeight;
    });
    await page.getByText("Ditado nº 1", { exact: true }).waitFor();
    const bottom = await page.evaluate(() => {
      const list = document.querySelector("[data-testid=history-list]").getBoundingClientRect();
      const cards = [...document.querySelectorAll("[data-testid=history-entry]")];
      const last = cards.find((c) => c.querySelector("p").textContent === "Ditado nº 1").getBoundingClientRect();
      return { gap: list.bottom - last.bottom, inView: last.top >= list.top && last.bottom <= list.bottom + 1 };
    });
    assert.ok(bottom.inView && bottom.gap >= 0 && bottom.gap < 40, JSON.stringify(bottom));
    assert.ok((await drawn()) < 60);

    // Half-way, by the scroll bar: the entries there, in order, each once.
    await page.evaluate(() => {
      const list = document.querySelector("[data-testid=history-list]");
      list.scrollTop = (list.scrollHeight - list.clientHeight) / 2;
    });
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=history-slot]").length === 0
      && document.querySelectorAll("[data-testid=history-entry]").length > 0);
    const ids = await page.evaluate(() =>
      [...document.querySelectorAll("[data-testid=history-entry] p")].map((p) => Number(p.textContent.match(/nº (\d+)/)[1])));
    assert.ok(ids.every((id, i) => i === 0 || id === ids[i - 1] - 1), ids.join(","));
    assert.ok(Math.abs(ids[0] - total / 2) < total / 50, `${ids[0]} of ${total}`);
    const read = (await fake.calls("get_history")).map((c) => c.args.limit);
    assert.ok(read.every((limit) => limit === 50), read.join(","));
    if (total === 100_000) await app.shot(page, "history-long-middle");
    await page.close();
  }
});

test("new dictations at the top keep the cards in view laid out, each in its place", async () => {
  const { page, fake } = await app.open({
    viewport,
    setup: (f) => {
      // Every third entry is three lines tall: a card moved by one place
      // takes the height of its neighbour unless it is measured again.
      const entry = (id) => ({
        id,
        text: `Ditado nº ${id}${id % 3 === 0 ? "\nsegunda linha\nterceira linha" : ""}`,
        durationSecs: 2.5,
        language: "pt",
        model: "base-q5_1",
        favorite: false,
        createdAt: "2026-12-16 10:00:00",
      });
      window.__total = 400;
      f.run("count_history", () => window.__total);
      f.run("get_history", (a) => {
        const from = window.__total - (a.offset ?? 0);
        const n = Math.max(0, Math.min(a.limit ?? window.__total, from));
        return Array.from({ length: n }, (_, i) => entry(from - i));
      });
    },
  });
  await page.getByRole("button", { name: "Histórico", exact: true }).click();
  await page.getByText("Ditado nº 400", { exact: true }).waitFor();
  await page.evaluate(() => {
    document.querySelector("[data-testid=history-list]").scrollTop = 2000;
  });
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=history-slot]").length === 0);
  // The cards in view, top to bottom, and whether each follows the one
  // above it in order, 8 px below it.
  const layout = () => {
    const list = document.querySelector("[data-testid=history-list]").getBoundingClientRect();
    const cards = [...document.querySelectorAll("[data-testid=history-entry]")]
      .map((card) => ({ id: Number(card.querySelector("p").textContent.match(/nº (\d+)/)[1]), box: card.getBoundingClientRect() }))
      .filter(({ box }) => box.bottom > list.top && box.top < list.bottom)
      .sort((a, b) => a.box.top - b.box.top)
      .map(({ id, box }) => ({ id, top: box.top, bottom: box.bottom }));
    const inPlace = cards.length >= 4 && cards.every((card, i) =>
      i === 0 || (card.id === cards[i - 1].id - 1 && Math.abs(card.top - cards[i - 1].bottom - 8) < 1));
    return { inPlace, cards };
  };
  for (let added = 1; added <= 3; added++) {
    await page.evaluate(() => {
      window.__total += 1;
    });
    await fake.emit("history-updated", null);
    await page.getByTestId("history-count").filter({ hasText: String(400 + added) }).waitFor();
    const settled = await page
      .waitForFunction(`!document.querySelector("[data-testid=history-slot]") && (${layout})().inPlace`, undefined, {
        timeout: 10_000,
      })
      .then(() => true, () => false);
    assert.ok(settled, JSON.stringify(await page.evaluate(layout)));
  }
  await page.close();
});

test("dictionary: words and pairs added with Enter", async () => {
  const { page, fake } = await app.open({ viewport, answers: { add_dictionary_word: null, add_substitution: null } });
  await page.getByRole("button", { name: "Dicionário", exact: true }).click();
  await page.getByLabel("Nova palavra").focus();
  await page.keyboard.type("  OpenCode  ");
  await page.keyboard.press("Enter");
  await page.getByLabel("Texto a substituir").focus();
  await page.keyboard.type("mu renta");
  await page.keyboard.press("Tab");
  await page.keyboard.type("Murenta");
  await page.keyboard.press("Enter");
  assert.deepEqual((await fake.calls("add_dictionary_word")).map((c) => c.args), [{ word: "OpenCode" }]);
  assert.deepEqual((await fake.calls("add_substitution")).map((c) => c.args), [{ from: "mu renta", to: "Murenta" }]);
  await page.close();
});

const firstRun = (fake) => {
  fake.answer("get_settings", {
    language: "pt", micGain: 1, theme: "dark", recordMode: "ptt", vadSensitivity: 0.8500000238418579, soundFeedback: true,
    shortcut: { ctrl: true, alt: true, shift: false, win: false, key: "Space" }, onboardingDone: false,
    cloudStt: { enabled: false, keys: [], activeKeyId: null, backupKeyId: null },
  });
  fake.answer("get_stt_status", {
    loadedModel: null,
    models: [
      { id: "base-q5_1", name: "Whisper Base Q5 (rápido)", sizeLabel: "~57 MB · recomendado", installed: false, loaded: false },
      { id: "small-q5_1", name: "Whisper Small Q5 (preciso)", sizeLabel: "~181 MB · mais lento", installed: false, loaded: false },
    ],
  });
  fake.answer("get_cloud_stt", { enabled: false, keys: [], activeKeyId: null, backupKeyId: null });
  fake.answer("set_onboarding_done", null);
  fake.answer("start_mic_test", null);
  fake.answer("download_model", null);
};

test("the wizard, step by step, on a first run with no model", async () => {
  const { page, fake, pageErrors } = await app.open({ viewport, setup: firstRun });
  await page.getByRole("heading", { name: "Bem-vindo ao Murenta" }).waitFor();
  assert.deepEqual(await layoutProblems(page), []);
  await app.shot(page, "wizard-1-welcome");
  await page.getByRole("button", { name: "Começar" }).click();
  await page.getByRole("button", { name: "Testar microfone" }).click();
  await page.getByRole("button", { name: "Parar teste" }).waitFor();
  await fake.emit("audio-level", { level: 0.63 });
  await page.getByText("63%").waitFor();
  assert.deepEqual(await layoutProblems(page), []);
  await app.shot(page, "wizard-2-microphone");
  await page.getByRole("button", { name: "Continuar" }).click();
  await page.getByRole("button", { name: "Trocar" }).click();
  await page.keyboard.press("KeyK");
  await page.getByText("Adicione um modificador (Ctrl, Alt, Shift ou Win)").waitFor();
  assert.deepEqual(await layoutProblems(page), []);
  await app.shot(page, "wizard-3-shortcut");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Continuar" }).click();
  await page.getByText("Nenhum motor de transcrição configurado ainda.").waitFor();
  assert.deepEqual(await layoutProblems(page), []);
  await app.shot(page, "wizard-4-first-transcription");
  await page.getByRole("button", { name: "Baixar modelo Base (~57 MB)" }).click();
  await fake.emit("model-download-progress", { modelId: "base-q5_1", percent: 47, downloadedBytes: 47, totalBytes: 100 });
  await page.getByRole("button", { name: "Baixando... 47%" }).waitFor();
  await fake.emit("transcription-skipped", { reason: "nenhuma fala detectada na gravação" });
  assert.deepEqual(await layoutProblems(page), []);
  await app.shot(page, "wizard-4-downloading");
  await fake.emit("transcription-result", { text: `Olá, Murenta! ${evil}`, durationSecs: 1.5, inserted: true });
  await page.getByText("Transcrição recebida!").waitFor();
  assert.deepEqual(await inert(page), { elements: 0, pwned: null });
  await app.shot(page, "wizard-4-result");
  await page.getByRole("button", { name: "Tudo pronto" }).click();
  await page.getByText("Pronto para ouvir").waitFor();
  assert.deepEqual((await fake.calls("set_onboarding_done")).map((c) => c.args), [{ done: true }]);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("the wizard's microphone step with no input device", async () => {
  const { page } = await app.open({
    viewport,
    // The set-up runs inside the page, so it carries firstRun's own text.
    setup: new Function(
      "fake",
      `(${firstRun})(fake);
       fake.answer("list_audio_devices", []);
       fake.fail("start_mic_test", "nenhum dispositivo de entrada encontrado");`,
    ),
  });
  await page.getByRole("button", { name: "Passo 2" }).click();
  await page.getByRole("option", { name: "Nenhum dispositivo encontrado" }).waitFor({ state: "attached" });
  await page.getByRole("button", { name: "Testar microfone" }).click();
  await page.waitForTimeout(100);
  await page.getByRole("button", { name: "Testar microfone" }).waitFor();
  await app.shot(page, "wizard-2-no-device");
  await page.close();
});
