// A backend of a long history for the page checks: the entries are made when
// asked for, ids from window.__top down to 1 less those deleted. Runs in the
// page (the harness hands it over as text), so it holds everything it uses.
//
//   const { page } = await app.open({ viewport, setup: longHistory });
//   await page.evaluate(() => { window.__top = 1_000_000; });
export function longHistory(f) {
  window.__top = 400;
  window.__deleted = [];
  const entry = (id) => ({
    id,
    text: `Ditado nº ${id}${id % 5 === 3 ? "\ncom uma segunda linha" : ""}`,
    durationSecs: 2.5,
    language: "pt",
    model: "base-q5_1",
    favorite: id % 7 === 0,
    createdAt: "2026-12-16 10:00:00",
  });
  const matches = (a) => (id) => !a.search || `Ditado nº ${id}`.includes(a.search);
  // A pattern ("%", the text, "%") longer than SQLite's 50,000 bytes is refused.
  const refuse = (a) => {
    if (new TextEncoder().encode(a.search ?? "").length + 2 > 50_000) throw "LIKE or GLOB pattern too complex";
  };
  // The live id with `offset` live ids above it, or none.
  const idAt = (offset) => {
    const deleted = window.__deleted;
    for (let id = window.__top - offset; id >= 1; id--) {
      const above = window.__top - id - deleted.filter((d) => d > id).length;
      if (above === offset && !deleted.includes(id)) return id;
    }
    return null;
  };
  const searched = (a) => {
    // A search is answered by walking the ids: the checks keep it to short lists.
    const ids = [];
    for (let id = window.__top; id >= 1; id--) if (!window.__deleted.includes(id) && matches(a)(id)) ids.push(id);
    return ids;
  };
  f.run("count_history", (a) => {
    refuse(a);
    return a.search ? searched(a).length : window.__top - window.__deleted.length;
  });
  f.run("get_history", (a) => {
    refuse(a);
    const offset = a.offset ?? 0;
    const limit = a.limit ?? window.__top;
    if (a.search) return searched(a).slice(offset, offset + limit).map(entry);
    const out = [];
    for (let i = 0; i < limit; i++) {
      const id = idAt(offset + i);
      if (id === null) break;
      out.push(entry(id));
    }
    return out;
  });
  f.run("delete_history_entry", (a) => {
    window.__deleted.push(a.id);
    return null;
  });
  f.run("get_stats", () => ({ todayCount: 0, todayWords: 0, todaySeconds: 0 }));
}

// Opens the page at the main window's size on a history of `total` entries
// and goes to the history page; `options` go to the harness's open.
export async function openLongHistory(app, total, options = {}) {
  const opened = await app.open({ viewport: { width: 750, height: 550 }, setup: longHistory, ...options });
  const { page } = opened;
  await page.evaluate((t) => {
    window.__top = t;
  }, total);
  await page.getByRole("button", { name: "Histórico", exact: true }).click();
  await page.getByText(`Ditado nº ${total}`, { exact: true }).waitFor();
  return opened;
}
