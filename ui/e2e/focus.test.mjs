// The keyboard focus at the main window's size: every Tab stop shows a
// ring and the Tab goes round without leaving the page; a control that goes
// away when pressed hands the focus to the one in its place. And the
// dictionary's long substitutions, laid out and photographed in both themes.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { onboardedSettings, startHarness } from "./harness.mjs";

const viewport = { width: 750, height: 550 };
const views = ["Início", "Transcrever", "Histórico", "Favoritos", "Modelos", "Dicionário", "Configurações"];
const indigo500 = "oklch(0.585 0.233 277.117)";

let app;
before(async () => {
  app = await startHarness();
});
after(async () => {
  await app?.close();
});


const noModels = {
  loadedModel: null,
  models: [
    { id: "base-q5_1", name: "Whisper Base Q5 (rápido)", sizeLabel: "~57 MB · recomendado", installed: false, loaded: false },
    { id: "small-q5_1", name: "Whisper Small Q5 (preciso)", sizeLabel: "~181 MB · mais lento", installed: false, loaded: false },
  ],
};

/** The focused element, and whether it shows that it is: a ring, or a field's indigo border. */
function focused(page) {
  return page.evaluate((indigo) => {
    const e = document.activeElement;
    if (!e || e === document.body || e === document.documentElement) return { name: "(nada)", ring: false };
    const look = getComputedStyle(e);
    const outline = look.outlineStyle !== "none" && parseFloat(look.outlineWidth) >= 2 && !/ 0\)$|transparent/.test(look.outlineColor);
    const label = e.getAttribute("aria-label") || e.getAttribute("title") || e.textContent.trim().slice(0, 30) || e.tagName;
    const box = e.getBoundingClientRect();
    const inView = box.width > 0 && box.height > 0 && box.bottom > 0 && box.top < innerHeight && box.right > 0 && box.left < innerWidth;
    return { name: `${e.tagName.toLowerCase()}[${label}]`, type: e.type ?? null, ring: (outline || look.borderTopColor === indigo) && inView, disabled: !!e.disabled };
  }, indigo500);
}

/** Presses Tab until the focus comes back to where the first press put it; every stop on the way. */
async function tabCycle(page, most = 80) {
  const stops = [];
  for (let i = 0; i < most; i++) {
    await page.keyboard.press("Tab");
    const at = await focused(page);
    if (stops.length > 1 && at.name === stops[0].name && (await page.evaluate(() => document.activeElement === window.__firstStop))) return stops;
    if (stops.length === 0) await page.evaluate(() => (window.__firstStop = document.activeElement));
    stops.push(at);
  }
  throw new Error(`a Tab cycle longer than ${most}: ${stops.map((s) => s.name).join(", ")}`);
}

function assertAllShown(where, stops) {
  const unseen = stops.filter((s) => !s.ring).map((s) => s.name);
  assert.deepEqual(unseen, [], `${where}: stops with nothing shown as focused, in ${stops.map((s) => s.name).join(" → ")}`);
}

test("every Tab stop of every page shows the focus, and the Tab goes round inside the page", async () => {
  const { page, pageErrors } = await app.open({ viewport });
  await page.getByRole("button", { name: "Início" }).waitFor();
  for (const view of views) {
    await page.getByRole("button", { name: view, exact: true }).click();
    if (view !== "Início") await page.getByRole("heading", { name: view }).waitFor();
    else await page.getByRole("button", { name: "Testar" }).waitFor();
    assertAllShown(view, await tabCycle(page));
    // And backwards, past the first control.
    await page.getByRole("button", { name: "Início" }).focus();
    await page.keyboard.press("Shift+Tab");
    assert.notEqual((await focused(page)).name, "(nada)", `${view}: Shift+Tab before the first control`);
  }
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("with cloud keys listed, the Tab stops once at each group of radio buttons and still goes round", async () => {
  const cloud = {
    enabled: true,
    keys: [
      { id: "k1", label: "Pessoal", provider: "openai", baseUrl: "https://api.openai.com/v1", model: "whisper-1", lastError: "", healthy: true },
      { id: "k2", label: "Trabalho", provider: "openai", baseUrl: "https://api.openai.com/v1", model: "whisper-1", lastError: "", healthy: true },
    ],
    activeKeyId: "k2",
    backupKeyId: null,
  };
  const { page } = await app.open({ viewport, answers: { get_cloud_stt: cloud } });
  await page.getByRole("button", { name: "Configurações", exact: true }).click();
  await page.getByRole("heading", { name: "Configurações" }).waitFor();
  const stops = await tabCycle(page);
  assertAllShown("Configurações com chaves", stops);
  assert.equal(stops.filter((s) => s.type === "radio").length, 1);
  await page.close();
});

test("every Tab stop of the wizard's steps shows the focus", async () => {
  const { page } = await app.open({ viewport, answers: { get_settings: onboardedSettings({ onboardingDone: false }), get_stt_status: noModels } });
  await page.getByRole("button", { name: "Começar" }).waitFor();
  for (const step of [1, 2, 3, 4]) {
    await page.getByRole("button", { name: `Passo ${step}` }).click();
    assertAllShown(`passo ${step}`, await tabCycle(page));
  }
  await page.close();
});

test("the wizard's buttons hand the focus to the next step's first control, the shortcut button keeps it", async () => {
  const { page, fake } = await app.open({
    viewport,
    answers: { get_settings: onboardedSettings({ onboardingDone: false }), get_stt_status: noModels, set_onboarding_done: null, set_shortcut: "Ctrl+Shift+K" },
  });
  await page.getByRole("button", { name: "Começar" }).waitFor();
  const press = async (name, key = "Enter") => {
    await page.getByRole("button", { name, exact: true }).focus();
    await page.keyboard.press(key);
    return focused(page);
  };
  const expectFocus = (at, name) => {
    assert.equal(at.name, name);
    assert.equal(at.ring, true, `${name} shows no focus`);
    assert.equal(at.disabled, false, `${name} holds the focus while disabled`);
  };
  expectFocus(await press("Começar"), "select[Dispositivo de entrada]");
  expectFocus(await press("Continuar"), "button[Trocar]");
  expectFocus(await press("Trocar"), "button[Pressione a combinação...]");
  await app.shot(page, "focus-wizard-capturing");
  await page.keyboard.press("Escape");
  expectFocus(await focused(page), "button[Trocar]");
  // Space works the button as well; a combination ends the capture on "Trocar".
  expectFocus(await press("Trocar", "Space"), "button[Pressione a combinação...]");
  await page.keyboard.press("Control+Shift+KeyK");
  await page.getByText("Ctrl+Shift+K", { exact: true }).waitFor();
  expectFocus(await focused(page), "button[Trocar]");
  expectFocus(await press("Continuar"), "button[Baixar modelo Base (~57 MB)]");
  expectFocus(await press("Voltar"), "button[Trocar]");
  await page.getByRole("button", { name: "Passo 4" }).click();
  expectFocus(await press("Tudo pronto"), "button[Início]");
  assert.equal((await fake.calls("set_onboarding_done")).length, 1);
  await page.close();
});

test("a history card's Editar hands the focus to its editor, and Cancelar and Salvar back to Editar", async () => {
  const { page } = await app.open({ viewport, answers: { update_history_text: null } });
  await page.getByRole("button", { name: "Histórico", exact: true }).click();
  const card = page.getByTestId("history-entry").first();
  await card.getByTitle("Editar").waitFor();
  for (const closer of ["Cancelar", "Salvar"]) {
    await card.getByTitle("Editar").focus();
    await page.keyboard.press("Enter");
    const editor = await focused(page);
    assert.equal(editor.name, "textarea[Texto da transcrição]");
    assert.equal(editor.ring, true);
    await page.keyboard.type(" mais");
    await page.keyboard.press("Tab");
    if (closer === "Cancelar") await page.keyboard.press("Tab");
    assert.equal((await focused(page)).name, `button[${closer}]`);
    await page.keyboard.press("Enter");
    const back = await focused(page);
    assert.equal(back.name, "button[Editar]");
    assert.equal(back.ring, true);
    assert.equal(await card.getByTitle("Editar").evaluate((e) => e === document.activeElement), true);
    await app.shot(page, `focus-history-after-${closer.toLowerCase()}`);
  }
  await page.close();
});

test("the settings page's shortcut button keeps the focus while it waits and after", async () => {
  const { page } = await app.open({ viewport, answers: { get_settings: onboardedSettings({ theme: "light" }) } });
  await page.getByRole("button", { name: "Configurações", exact: true }).click();
  await page.getByRole("button", { name: "Alterar atalho" }).focus();
  await page.keyboard.press("Enter");
  const waiting = await focused(page);
  assert.deepEqual([waiting.name, waiting.disabled, waiting.ring], ["button[Pressione a nova combinação...]", false, true]);
  await app.shot(page, "focus-settings-capturing-light");
  await page.keyboard.press("Escape");
  assert.equal((await focused(page)).name, "button[Alterar atalho]");
  await page.close();
});

test("Baixar by keyboard leaves the focus in its row while the download runs, then hands it to Usar", async () => {
  const { page, fake } = await app.open({ viewport, answers: { get_stt_status: noModels, download_model: null, load_model: null } });
  await page.getByRole("button", { name: "Modelos", exact: true }).click();
  const row = page.getByTestId("model-base-q5_1");
  await row.getByRole("button", { name: "Baixar" }).focus();
  await page.keyboard.press("Enter");
  await row.getByText("0%").waitFor();
  const during = await focused(page);
  assert.equal(during.ring, true, JSON.stringify(during));
  assert.equal(await row.evaluate((r) => r.contains(document.activeElement)), true);
  await app.shot(page, "focus-models-downloading");
  await fake.answer("get_stt_status", {
    loadedModel: null,
    models: [{ ...noModels.models[0], installed: true }, noModels.models[1]],
  });
  await fake.emit("model-download-progress", { modelId: "base-q5_1", percent: 100, downloadedBytes: 3, totalBytes: 3 });
  await row.getByRole("button", { name: "Usar" }).waitFor();
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "Usar");
  assert.equal((await focused(page)).ring, true);
  await page.close();
});

// ---- The dictionary's long substitutions ----

const reply = "Atenciosamente, Maria Fernanda Albuquerque — Coordenação de Atendimento ao Cliente, Murenta Tecnologia Ltda., São Paulo";
const paragraph =
  "Prezados, conforme combinado na reunião de ontem, seguem as informações sobre o atendimento, os prazos de entrega e as condições de pagamento do contrato. ";
const longReply = paragraph.repeat(Math.ceil(5000 / paragraph.length)).slice(0, 5000).trimEnd();
// Sources of 3, 8 and 30 characters beside each replacement.
const sources = ["att", "endereco", "assinatura completa de e-mails"];
const longSources = ["sds", "telefone", "proposta comercial padrão 2026"];

function longSubstitutions() {
  return [
    ...sources.map((from) => ({ from, to: reply })),
    ...longSources.map((from) => ({ from, to: longReply })),
    { from: "x".repeat(120), to: reply },
  ];
}

/**
 * For each row: its texts' boxes and the words of each that the layout broke
 * across lines, with the widths the check needs to judge them.
 */
function rowLayouts(page) {
  return page.getByTestId("substitution").evaluateAll((rows) =>
    rows.map((row) => {
      const box = (e) => e.getBoundingClientRect();
      // What may not break: a word, or its part up to a hyphen (after which a line may end).
      const segment = /[^\s-]+-?/g;
      const brokenWords = (element) => {
        const text = element.firstChild;
        const out = [];
        const range = document.createRange();
        for (const match of text.data.matchAll(segment)) {
          range.setStart(text, match.index);
          range.setEnd(text, match.index + match[0].length);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (lines.size > 1) out.push(match[0]);
        }
        return out;
      };
      // A word's width on one line, in the text's own font.
      const widthOf = (element, word) => {
        const probe = document.createElement("span");
        probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre";
        probe.textContent = word;
        element.appendChild(probe);
        const w = probe.getBoundingClientRect().width;
        probe.remove();
        return w;
      };
      const [from, to] = row.querySelectorAll(":scope > span");
      const remove = row.querySelector('[aria-label="Remover substituição"]');
      const longestFrom = Math.max(...[...from.textContent.matchAll(segment)].map(([w]) => widthOf(from, w)));
      return {
        from: from.textContent,
        toLength: to.textContent.length,
        row: {
          width: row.clientWidth,
          content: row.clientWidth - parseFloat(getComputedStyle(row).paddingLeft) - parseFloat(getComputedStyle(row).paddingRight),
          scrollWidth: row.scrollWidth, left: box(row).left, right: box(row).right },
        fromBox: { width: box(from).width, height: box(from).height, top: box(from).top },
        toBox: { width: box(to).width, top: box(to).top, left: box(to).left, right: box(to).right },
        removeBox: { left: box(remove).left, right: box(remove).right },
        lineHeight: parseFloat(getComputedStyle(from).lineHeight),
        longestFrom,
        brokenFrom: brokenWords(from).map((w) => ({ word: w, width: widthOf(from, w) })),
        brokenTo: brokenWords(to).map((w) => ({ word: w, width: widthOf(to, w) })),
      };
    }),
  );
}

for (const theme of ["dark", "light"]) {
  test(`long substitutions keep their source readable and wrap between words (${theme})`, async () => {
    assert.equal(reply.length, 119);
    assert.equal(longReply.length >= 4990, true);
    assert.deepEqual([...sources, ...longSources].map((s) => s.length), [3, 8, 30, 3, 8, 30]);
    const { page, pageErrors } = await app.open({
      viewport,
      answers: { get_settings: onboardedSettings({ theme }), get_substitutions: longSubstitutions() },
    });
    await page.getByRole("button", { name: "Dicionário", exact: true }).click();
    await page.getByTestId("substitution").first().waitFor();
    const rows = await rowLayouts(page);
    assert.equal(rows.length, 7);
    for (const r of rows) {
      const where = `"${r.from.slice(0, 30)}" → ${r.toLength} caracteres`;
      assert.ok(r.row.scrollWidth <= r.row.width + 1, `${where}: the row overflows (${r.row.scrollWidth} > ${r.row.width})`);
      // The source keeps its longest word on one line, up to two fifths of the row.
      const share = r.row.content * 0.4;
      assert.ok(r.fromBox.width <= share + 1, `${where}: the source takes ${r.fromBox.width} px of ${r.row.content}`);
      assert.ok(r.fromBox.width + 0.5 >= Math.min(r.longestFrom, share), `${where}: the source is ${r.fromBox.width} px, its longest word ${r.longestFrom} px`);
      // Words break only where they are wider than their column.
      for (const b of r.brokenFrom) assert.ok(b.width > r.fromBox.width, `${where}: the source breaks "${b.word}"`);
      for (const b of r.brokenTo) assert.ok(b.width > r.toBox.width, `${where}: the replacement breaks "${b.word}"`);
      // Both texts start on the same line, and the remove button stays in the row, at its right.
      assert.ok(Math.abs(r.fromBox.top - r.toBox.top) < 1, `${where}: the texts start at ${r.fromBox.top} and ${r.toBox.top}`);
      assert.ok(r.removeBox.right <= r.row.right && r.removeBox.left >= r.toBox.right, `${where}: the remove button is out of place`);
    }
    const byFrom = Object.fromEntries(rows.map((r) => [r.from, r]));
    // Short sources stand on one line, whatever their replacement.
    for (const from of ["att", "endereco", "sds", "telefone"]) {
      assert.ok(byFrom[from].fromBox.height <= byFrom[from].lineHeight + 1, `"${from}" takes ${byFrom[from].fromBox.height} px`);
    }
    // The giant word may break, and only it.
    assert.ok(byFrom["x".repeat(120)].brokenFrom.length === 1);

    await app.shot(page, `dictionary-long-${theme}-top`);
    for (const [i, name] of [[3, "3"], [4, "8"], [5, "30"]]) {
      await page.getByTestId("substitution").nth(i).evaluate((e) => e.scrollIntoView({ block: "start" }));
      await app.shot(page, `dictionary-long-${theme}-5000-${name}`);
    }
    await page.getByTestId("substitution").nth(6).evaluate((e) => e.scrollIntoView({ block: "center" }));
    await app.shot(page, `dictionary-long-${theme}-giant-word`);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });
}
