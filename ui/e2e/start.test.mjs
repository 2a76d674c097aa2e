// The page's start as the windows run it: the start-up's round trips come
// before the renderer (React and the pages) is even fetched, whose parse
// would hold each of them up, and the first drawing already has the settings.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { onboardedSettings, startHarness } from "./harness.mjs";

let app;
before(async () => {
  app = await startHarness();
});
after(async () => {
  await app?.close();
});

for (const label of ["main", "overlay"]) {
  test(`${label}: the renderer is fetched only once the settings have been asked for`, async () => {
    const scripts = [];
    let callsWhenRendererAsked = null;
    let rendererAsked;
    const renderer = new Promise((resolve) => (rendererAsked = resolve));
    // Held while the page's calls so far are read: the page waits on this file.
    await app.context.route(/\/assets\/.*\.js$/, async (route) => {
      const name = new URL(route.request().url()).pathname;
      scripts.push(name);
      if (scripts.length === 2) {
        callsWhenRendererAsked = await route
          .request()
          .frame()
          .page()
          .evaluate(() => ({
            calls: window.__fake.callsOf().map((c) => c.cmd),
            registrations: window.__fake.registrations.length,
          }));
        rendererAsked();
      }
      await route.continue();
    });
    try {
      // The settings never come: the drawing must not wait for them, only for their request.
      const { page, pageErrors } = await app.open({
        label,
        viewport: label === "main" ? { width: 750, height: 550 } : { width: 320, height: 150 },
        setup: (fake) => fake.hold("get_settings"),
      });
      // A page in one file draws without a second one: then the assertions below tell.
      await Promise.race([
        renderer,
        page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0 || window.__fake.registrations.length > 14),
      ]);
      assert.equal(scripts.length, 2, `scripts fetched: ${scripts.join(", ")}`);
      assert.ok(callsWhenRendererAsked, "the renderer was fetched");
      assert.equal(callsWhenRendererAsked.registrations, 14, "every listener was registered first");
      assert.equal(callsWhenRendererAsked.calls.at(-1), "get_settings");
      // Drawn: the main window's loading screen; the overlay's own listener, registered by its view.
      if (label === "main") await page.getByText("Carregando...").waitFor();
      else await page.waitForFunction(() => window.__fake.registrations.length === 15);
      assert.deepEqual(pageErrors, []);
    } finally {
      await app.context.unroute(/\/assets\/.*\.js$/);
    }
  });
}

test("main: the first drawing is the home page when the settings come at once", async () => {
  const { page, pageErrors } = await app.open({
    label: "main",
    answers: { get_settings: onboardedSettings() },
    viewport: { width: 750, height: 550 },
    // What the root first holds, seen before anything else can change it.
    setup: () => {
      const seen = [];
      window.__firstDrawn = seen;
      new MutationObserver((records, observer) => {
        const root = document.getElementById("root");
        if (!root || root.childElementCount === 0) return;
        seen.push(root.textContent);
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    },
  });
  await page.getByRole("button", { name: "Início" }).waitFor();
  const first = await page.evaluate(() => window.__firstDrawn);
  assert.equal(first.length, 1);
  assert.ok(!first[0].includes("Carregando..."), `first drawn: ${first[0].slice(0, 80)}`);
  assert.ok(first[0].includes("Início"), `first drawn: ${first[0].slice(0, 80)}`);
  assert.deepEqual(pageErrors, []);
  await app.shot(page, "start-first-drawing");
});
